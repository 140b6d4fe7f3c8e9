/*
 * Multiplies by the OLS Hessian, and solves with it, in passes over tree positions instead of
 * point pairs. Both functions need every parent's position to be smaller than its children's: the
 * loop down to the root gathers sums from the subtrees, and the loop up from position 1 hands each
 * vertex what lies outside its subtree.
 */
#include "fit/ols_solver.hpp"

#include <algorithm>
#include <cstddef>

namespace kelvaran {

// On a star of three points rooted at its centre, with p = 1, 2, 3, tot[0] is 6 and the first edge
// gets (3 − 2)·1 + 1·6 = 7, the sum of its two paths 3 and 4.
void ols_product(const TreeLayout& L, const std::vector<double>& p, std::vector<double>& out,
                 std::vector<double>& a, std::vector<double>& down, std::vector<double>& tot) {
  const auto V = static_cast<std::size_t>(L.v);
  const double N = static_cast<double>(L.n);
  a.assign(V, 0.0);
  down.assign(V, 0.0);
  tot.assign(V, 0.0);
  for (std::size_t k = V; k-- > 1;) {
    const double pk = p[static_cast<std::size_t>(L.edge[k])];
    a[k] = down[k] + L.below_at[k] * pk;
    down[static_cast<std::size_t>(L.parent[k])] += a[k];
  }
  tot[0] = down[0];
  out.assign(L.e, 0.0);
  for (std::size_t k = 1; k < V; ++k) {
    const auto e = static_cast<std::size_t>(L.edge[k]);
    const double n = L.below_at[k];
    const auto up = static_cast<std::size_t>(L.parent[k]);
    // Crossing the edge lengthens N − n paths by p and shortens n. Fixed edges count here too, as
    // their p may be nonzero.
    tot[k] = tot[up] + (N - 2.0 * n) * p[e];
    out[e] = L.fixed[e] ? 0.0 : (N - 2.0 * n) * a[k] + n * tot[up];
  }
}

// Keeps a reference to L, which must outlive the solver.
OlsSolver::OlsSolver(const TreeLayout& L) : L_(L) {
  const auto V = static_cast<std::size_t>(L.v);
  alpha_.resize(V);
  beta_.resize(V);
  mu_.resize(V);
  nu_.resize(V);
  kappa_.resize(V);
  msum_.resize(V);
  nusum_.resize(V);
  q_.resize(V);
}

// scale: per edge, the solve is with S H S where S = diag(scale) (all 1 for OLS itself).
void OlsSolver::solve(const std::vector<double>& r, const std::vector<char>& free,
                      const std::vector<double>* scale, double lambda, std::vector<double>& s) {
  const auto V = static_cast<std::size_t>(L_.v);
  const double N = static_cast<double>(L_.n);
  std::fill(msum_.begin(), msum_.end(), 0.0);
  std::fill(nusum_.begin(), nusum_.end(), 0.0);
  // S H S s = r is solved as H (S s) = r / S and divided by S again at the end, so no scale entry
  // may be 0.
  const auto rhs = [&](std::size_t e) { return scale ? r[e] / (*scale)[e] : r[e]; };
  for (std::size_t k = V; k-- > 0;) {
    const double nu_sum = nusum_[k];
    // Solves Down = msum + nusum · (O + Down) for Down.
    alpha_[k] = msum_[k] / (1.0 - nu_sum);
    beta_[k] = nu_sum / (1.0 - nu_sum);
    if (k == 0) break;
    const auto e = static_cast<std::size_t>(L_.edge[k]);
    const double n = L_.below_at[k], m = N - n, a = alpha_[k], b = beta_[k];
    if (free[e]) {
      const double gamma = lambda * n * m;
      // Rounding could push κ just below 0. An edge with no points below must not be free, since
      // κ, γ and den would all be 0.
      const double kappa = std::max(b * m + n, 0.0);
      const double den = (m - n) * kappa + gamma * (1.0 + b);
      kappa_[k] = kappa;
      mu_[k] = (rhs(e) * kappa + gamma * a) / den;
      nu_[k] = -(n * kappa - gamma * b) / den;
    } else {
      mu_[k] = a / (1.0 + b);
      nu_[k] = b / (1.0 + b);
    }
    const auto p = static_cast<std::size_t>(L_.parent[k]);
    msum_[p] += mu_[k];
    nusum_[p] += nu_[k];
  }
  s.assign(L_.e, 0.0);
  q_[0] = alpha_[0];  // O(root) = 0
  for (std::size_t k = 1; k < V; ++k) {
    const auto e = static_cast<std::size_t>(L_.edge[k]);
    const double q = q_[static_cast<std::size_t>(L_.parent[k])];
    const double a = mu_[k] + nu_[k] * q;
    double sk = 0.0;
    if (free[e]) {
      const double n = L_.below_at[k], m = N - n, b = beta_[k];
      const double gamma = lambda * n * m;
      // Both branches give the same s in exact arithmetic; the test avoids dividing by a κ that is
      // 0 or small beside γ.
      if (m * kappa_[k] >= gamma) {
        sk = (a * (1.0 + b) - alpha_[k] - b * q) / kappa_[k];
      } else {
        sk = (rhs(e) - (m - n) * a - n * q) / gamma;
      }
    }
    const double outside = q - a + (N - L_.below_at[k]) * sk;
    q_[k] = outside + alpha_[k] + beta_[k] * outside;
    s[e] = scale ? sk / (*scale)[e] : sk;
  }
}

}  // namespace kelvaran
