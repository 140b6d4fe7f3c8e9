/*
 * Prepares the state of a length fit from its first gradient sweep and runs the unweighted descent
 * on it. That descent passes projected_newton an O(V) Hessian product and an exact solve as
 * callbacks, and it updates the state in place.
 */
#include "fit/descent.hpp"

#include <cmath>

namespace kelvaran {

// Moves the gradient out of `first` but leaves its sum and data readable. The pass count starts at
// 1 for the sweep already done.
Descent start_descent(std::vector<double> x, SweepResult& first, std::vector<double> diag,
                      const std::vector<char>& fixed) {
  Descent d;
  d.passes = 1;
  d.x = std::move(x);
  d.diag = std::move(diag);
  d.g = std::move(first.first);
  for (std::size_t e = 0; e < d.g.size(); ++e) {
    if (fixed[e]) d.g[e] = 0.0;
  }
  d.f = first.sum;
  d.f_floor = 1e-20 * first.data;
  return d;
}

std::vector<double> ols_scale(const TreeLayout& L, const std::vector<double>& diag) {
  std::vector<double> scale(L.e, 1.0);
  for (std::size_t k = 1; k < static_cast<std::size_t>(L.v); ++k) {
    const auto e = static_cast<std::size_t>(L.edge[k]);
    const double ols_diag = L.below_at[k] * (static_cast<double>(L.n) - L.below_at[k]);
    // With 3 of 10 points below, the OLS entry is 3 * 7 = 21; a diag of 84 gives scale 2, and 2 *
    // 21 * 2 restores 84.
    if (ols_diag > 0.0 && diag[e] > 0.0) scale[e] = std::sqrt(diag[e] / ols_diag);
  }
  return scale;
}

std::vector<double> ols_diagonal(const TreeLayout& L) {
  std::vector<double> diag(L.e, 0.0);
  for (std::size_t k = 1; k < static_cast<std::size_t>(L.v); ++k) {
    const auto e = static_cast<std::size_t>(L.edge[k]);
    diag[e] = L.below_at[k] * (static_cast<double>(L.n) - L.below_at[k]);
  }
  return diag;
}

void descend_ols(const TreeLayout& L, double tolerance, Descent& d) {
  std::vector<double> a, down, tot;
  OlsSolver ols_solver(L);
  auto exact_ols = [&](const std::vector<double>& r, const std::vector<char>& free,
                       const std::vector<double>&, std::vector<double>& z) {
    ols_solver.solve(r, free, nullptr, kRegularisation, z);
  };
  auto product = [&](const std::vector<double>& p, std::vector<double>& out, int reserve) {
    // Refuses once the product and the `reserve` asked for would reach the cap.
    if (d.products + reserve >= kMaxCheapProducts) return false;
    ++d.products;
    ols_product(L, p, out, a, down, tot);
    return true;
  };
  NewtonSettings set = descent_settings(tolerance, d);
  set.inner_max = 2000;
  set.outer_max = 1000;
  d.iterations = projected_newton(d.x, d.g, d.f, d.diag, L.fixed, product, exact_ols, set);
}

}  // namespace kelvaran
