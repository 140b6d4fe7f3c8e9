#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

namespace kelvaran {

inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

struct NewtonSettings {
  double tol = 0.0;  // stop when the scaled projected gradient <= tol × max(f, f_floor)
  double f_floor = 0.0;
  double crit_rel = 0.0;    // ... or <= crit_rel × its first value
  int inner_max = 1 << 30;  // conjugate-gradient products per step
  // ... or when the last outer step lowered f by less than min_progress × f.
  double min_progress = 0.0;
  int outer_max = 1 << 30;
  // When set, a cheap estimate of δᵀ H δ: arc steps it predicts to fail are skipped without
  // paying for a product.
  std::function<double(const std::vector<double>&)> curvature;
  // Called at the start of every outer step; may move x (updating g and f); false stops.
  std::function<bool(std::vector<double>&, std::vector<double>&, double&)> pre_step;
};

// Projected Newton (Bertsekas 1982) with conjugate gradients for min f(x) over x >= 0, f a
// convex quadratic with Hessian 2H; g is half the gradient at x and f its value, both kept up
// to date. At each outer step the ε-active set (coordinates at or near 0 whose gradient pushes
// them down) is held, the Newton system on the others is solved approximately by
// preconditioned conjugate gradients, the active ones get a gradient step scaled by 1 / diag,
// and the combined step is projected on x >= 0 with a backtracking (Armijo) search along the
// projection arc (with inner_max 0 the others stay put, unless that search fails: then they
// take the preconditioned step and the search runs once more); the accepted projected step is
// finally scaled by the exact minimiser of the quadratic along it. Every iterate is feasible and
// every step decreases f; g moves by H δ with each step δ, never recomputed from scratch.
//
// diag: H's diagonal (entries <= 0 are taken as 1); coordinates marked in `fixed` never move.
// product(p, out, reserve) sets out = H p and returns false when no budget is left for it with
// `reserve` products still to be kept. precondition(r, free, diag, z) sets z ≈ H⁻¹ r on the free
// coordinates (z = r / diag is the plain choice). Returns the outer steps taken: when converged
// (scaled projected gradient below tol × max(f, f_floor), or below crit_rel × its first value),
// when a step no longer decreases f, or when the budget is spent.
template <typename Product, typename Precondition>
int projected_newton(std::vector<double>& x, std::vector<double>& g, double& f,
                     const std::vector<double>& diag, const std::vector<char>& fixed,
                     Product&& product, Precondition&& precondition, const NewtonSettings& set) {
  const double tol = set.tol, f_floor = set.f_floor;
  const int inner_max = set.inner_max, outer_max = set.outer_max;
  double crit0 = -1.0;
  const std::size_t E = x.size();
  std::vector<double> D(E, 1.0);
  double max_d = 0.0;
  for (std::size_t e = 0; e < E; ++e) {
    if (!fixed[e] && diag[e] > 0.0) {
      D[e] = diag[e];
      max_d = std::max(max_d, D[e]);
    }
  }
  if (max_d <= 0.0) return 0;
  std::vector<char> free(E);
  std::vector<double> r(E), z(E), p(E), hp(E), s(E), dir(E), delta(E), hd(E);
  constexpr double eta = 0.1;     // inner tolerance, relative to the first residual
  constexpr double sigma = 1e-4;  // Armijo constant
  double f_last = f;
  for (int outer = 0; outer < outer_max; ++outer) {
    if (set.min_progress > 0.0 && outer > 0 && !(f_last - f >= set.min_progress * f_last)) {
      return outer;
    }
    f_last = f;
    double crit = 0.0, max_x = 0.0;
    for (std::size_t e = 0; e < E; ++e) {
      if (fixed[e]) continue;
      const double pg = x[e] - std::max(x[e] - g[e] / D[e], 0.0);
      crit += D[e] * pg * pg;
      max_x = std::max(max_x, x[e]);
    }
    if (crit0 < 0.0) crit0 = crit;
    if (!(crit > tol * std::max(f, f_floor)) || !(crit > set.crit_rel * crit0)) return outer;
    if (set.pre_step) {
      if (!set.pre_step(x, g, f)) return outer;
      crit = 0.0;
      max_x = 0.0;
      for (std::size_t e = 0; e < E; ++e) {
        if (fixed[e]) continue;
        const double pg = x[e] - std::max(x[e] - g[e] / D[e], 0.0);
        crit += D[e] * pg * pg;
        max_x = std::max(max_x, x[e]);
      }
      if (!(crit > tol * std::max(f, f_floor))) return outer + 1;
    }
    const double eps = std::min(1e-3 * max_x, std::sqrt(crit / max_d));
    for (std::size_t e = 0; e < E; ++e) {
      free[e] = !fixed[e] && !(x[e] <= eps && g[e] > 0.0);
    }
    // conjugate gradients on the free edges for H s = −g, from s = 0
    for (std::size_t e = 0; e < E; ++e) {
      r[e] = free[e] ? -g[e] : 0.0;
      s[e] = 0.0;
    }
    precondition(r, free, D, z);
    p = z;
    double rz = dot(r, z);
    const double rz0 = rz;
    for (int it = 0; it < inner_max && rz > 0.0; ++it) {
      if (!product(p, hp, /*reserve=*/1)) break;
      for (std::size_t e = 0; e < E; ++e) {
        if (!free[e]) hp[e] = 0.0;
      }
      const double php = dot(p, hp);
      if (!(php > 0.0)) break;
      const double alpha = rz / php;
      for (std::size_t e = 0; e < E; ++e) {
        s[e] += alpha * p[e];
        r[e] -= alpha * hp[e];
      }
      precondition(r, free, D, z);
      const double rzn = dot(r, z);
      if (rzn <= eta * eta * rz0) break;
      const double beta = rzn / rz;
      for (std::size_t e = 0; e < E; ++e) p[e] = z[e] + beta * p[e];
      rz = rzn;
    }
    // backtracking along the projection arc; with no products (s = 0: only the edges at their
    // bound move), once more with the preconditioned step z on the free edges when that fails
    bool accepted = false;
    double gd = 0.0, dhd = 0.0;
    for (int attempt = 0; attempt < (inner_max == 0 ? 2 : 1) && !accepted; ++attempt) {
      const std::vector<double>& newton = attempt == 0 ? s : z;
      for (std::size_t e = 0; e < E; ++e) {
        dir[e] = fixed[e] ? 0.0 : (free[e] ? newton[e] : -g[e] / D[e]);
      }
      double step = 1.0;
      for (int tries = 0; tries < 40; ++tries, step *= 0.5) {
        gd = 0.0;
        bool moves = false;
        for (std::size_t e = 0; e < E; ++e) {
          const double y = fixed[e] ? x[e] : std::max(x[e] + step * dir[e], 0.0);
          delta[e] = y - x[e];
          moves = moves || delta[e] != 0.0;
          gd += g[e] * delta[e];
        }
        if (!moves) break;
        if (!(gd < 0.0)) continue;
        if (set.curvature && tries < 30) {
          const double predicted = 2.0 * gd + set.curvature(delta);
          if (!(predicted <= sigma * 2.0 * gd)) continue;
        }
        if (!product(delta, hd, /*reserve=*/0)) return outer;
        dhd = dot(delta, hd);
        const double change = 2.0 * gd + dhd;
        if (change <= sigma * 2.0 * gd) {
          accepted = true;
          break;
        }
      }
    }
    if (!accepted) return outer;
    // the best point on the segment from x to the accepted projected point
    const double t = dhd > 0.0 ? std::min(1.0, -gd / dhd) : 1.0;
    for (std::size_t e = 0; e < E; ++e) {
      if (fixed[e]) continue;
      x[e] = std::max(x[e] + t * delta[e], 0.0);
      g[e] += t * hd[e];
    }
    f += 2.0 * t * gd + t * t * dhd;
  }
  return outer_max;
}

}  // namespace kelvaran
