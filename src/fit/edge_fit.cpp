#include "fit/edge_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "fit/condensed_sweep.hpp"
#include "fit/ols_solver.hpp"
#include "fit/tree_layout.hpp"

// How the fit works (see also the header).
//
// The tree is laid out as fit/tree_layout.hpp says. Let A be the (pairs × edges) 0/1 matrix of
// which edges lie on which pair's path, W the diagonal of pair weights (1 for OLS). The criterion
// is f(x) = |A x − d|²_W and we need g = Aᵀ W (A x − d) (half its gradient) and products H p with
// H = Aᵀ W A. None of them forms A:
//
// * A sweep (fit/condensed_sweep.hpp) gives g, the weighted diagonal and products for weighted
//   criteria in O(N·V), never forming A.
// * For OLS (W = I) a product needs no sweep: fit/ols_solver.hpp computes it in O(V).
//
// The minimisation over x >= 0 is a projected Newton method (Bertsekas 1982) on this convex
// quadratic: at each outer step the ε-active set (lengths at or near 0 whose gradient pushes
// them down) is held, the Newton system on the other edges is solved approximately by
// preconditioned conjugate gradients, the active edges get a scaled gradient step, and the
// combined step is projected on x >= 0 with a backtracking (Armijo) search along the
// projection arc; the accepted projected step is finally scaled by the exact minimiser of the
// quadratic along it. Every iterate is feasible and every step decreases f. The gradient is
// carried as g0 + H (x − x0), never recomputed as Aᵀ W A x − Aᵀ W d, so a fit that is already
// exact stays exact to rounding. Edges that separate no pair (n = 0) have a zero column and
// keep their length.
//
// * OLS: the preconditioner is an exact O(V) solve of the OLS normal equations on the free
//   edges (OlsSolver, a tree elimination), so each Newton step is exact and a fit takes a few
//   outer steps and a few dozen O(V) products after its single gradient sweep.
// * relative: each Hessian product is a sweep. The preconditioner is the same exact solve for
//   S H_ols S, the OLS Hessian rescaled (S diagonal) to the weighted diagonal, and each outer
//   step starts with a model step: the whole NNLS with S H_ols S in place of Aᵀ W A, solved
//   with O(V) products only, then one sweep for the exact line search towards its solution.
//   The model step fixes most of the active set at once, which the ε-active rule alone does
//   a few edges at a time; the Newton step that follows spends at most three products on
//   conjugate gradients, and its arc search skips, without a sweep, the steps that the
//   model's curvature predicts to fail.

namespace kelvaran {

namespace {

// Tikhonov weight, relative to the diagonal, of the direct OLS solve.
constexpr double kRegularisation = 1e-9;

// Most O(V) Hessian products an OLS fit spends.
constexpr int kMaxCheapProducts = 20000;

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

struct NewtonSettings {
  double tol = 0.0;  // stop when the scaled projected gradient <= tol × max(f, f_floor)
  double f_floor = 0.0;
  double crit_rel = 0.0;  // ... or <= crit_rel × its first value
  int inner_max = 1 << 30;
  int outer_max = 1 << 30;
  // When set, a cheap estimate of δᵀ H δ: arc steps it predicts to fail are skipped without
  // paying for a product.
  std::function<double(const std::vector<double>&)> curvature;
  // Called at the start of every outer step; may move x (updating g and f); false stops.
  std::function<bool(std::vector<double>&, std::vector<double>&, double&)> pre_step;
};

// Projected Newton with conjugate gradients for min f(x) over x >= 0, f quadratic with
// Hessian 2H; g is half the gradient at x, f its value, both kept up to date. `product`
// computes H p and returns false when no budget is left for it. Returns when converged
// (scaled projected gradient below tol × max(f, f_floor)), when a step no longer decreases f,
// or when the budget is spent.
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
  for (int outer = 0; outer < outer_max; ++outer) {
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
    for (std::size_t e = 0; e < E; ++e) {
      dir[e] = fixed[e] ? 0.0 : (free[e] ? s[e] : -g[e] / D[e]);
    }
    // backtracking along the projection arc
    bool accepted = false;
    double gd = 0.0, dhd = 0.0;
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

void check_tree(const WeightedTree& tree, const std::vector<double>& lengths) {
  if (lengths.size() != tree.edge_count()) {
    throw std::invalid_argument(
        "lengths must hold one value per edge: " + std::to_string(lengths.size()) + " for " +
        std::to_string(tree.edge_count()) + " edges");
  }
  for (std::size_t e = 0; e < lengths.size(); ++e) {
    if (!std::isfinite(lengths[e])) {
      throw std::invalid_argument("length of edge " + std::to_string(e) + " is not finite");
    }
  }
}

}  // namespace

FitResult fit_edge_lengths(const WeightedTree& tree, const double* condensed,
                           FitCriterion criterion, const FitOptions& options) {
  if (options.max_passes < 1) throw std::invalid_argument("max_passes must be at least 1");
  if (options.n_threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  if (!(options.tolerance >= 0.0)) throw std::invalid_argument("tolerance must be >= 0");
  check_tree(tree, tree.length);
  FitResult result;
  result.lengths = tree.length;
  for (double& l : result.lengths) l = std::max(l, 0.0);
  if (tree.n_points < 2) return result;
  if (condensed == nullptr) throw std::invalid_argument("no distances");

  const double d_min = smallest_positive_distance(condensed, tree.n_points, options.n_threads);
  const TreeLayout L = make_tree_layout(tree);
  const bool weighted = criterion == FitCriterion::relative;
  CondensedSweep sweeper(L, condensed, weighted, d_min, options.n_threads);
  const bool cheap = !weighted || d_min <= 0.0;  // W = I: products by recurrence

  SweepResult first = sweeper.run(SweepKind::gradient, result.lengths);
  int passes = 1;
  result.initial_objective = first.sum;
  std::vector<double> diag(L.e, 0.0);
  if (cheap) {
    for (std::size_t k = 1; k < static_cast<std::size_t>(L.v); ++k) {
      const auto e = static_cast<std::size_t>(L.edge[k]);
      diag[e] = L.below_at[k] * (static_cast<double>(L.n) - L.below_at[k]);
    }
  } else {
    diag = std::move(first.second);
  }
  std::vector<double> g = std::move(first.first);
  for (std::size_t e = 0; e < L.e; ++e) {
    if (L.fixed[e]) g[e] = 0.0;
  }
  double f = first.sum;
  const double f_floor = 1e-20 * first.data;

  std::vector<double> a, down, tot;
  int products = 0;
  OlsSolver ols_solver(L);
  auto exact_ols = [&](const std::vector<double>& r, const std::vector<char>& free,
                       const std::vector<double>&, std::vector<double>& z) {
    ols_solver.solve(r, free, nullptr, kRegularisation, z);
  };
  // For the relative criterion: the OLS Hessian rescaled to the weighted diagonal.
  std::vector<double> scale(L.e, 1.0);
  for (std::size_t k = 1; k < static_cast<std::size_t>(L.v); ++k) {
    const auto e = static_cast<std::size_t>(L.edge[k]);
    const double ols_diag = L.below_at[k] * (static_cast<double>(L.n) - L.below_at[k]);
    if (ols_diag > 0.0 && diag[e] > 0.0) scale[e] = std::sqrt(diag[e] / ols_diag);
  }
  auto scaled_ols = [&](const std::vector<double>& r, const std::vector<char>& free,
                        const std::vector<double>&, std::vector<double>& z) {
    ols_solver.solve(r, free, &scale, kRegularisation, z);
  };
  if (cheap) {
    auto product = [&](const std::vector<double>& p, std::vector<double>& out, int reserve) {
      if (products + reserve >= kMaxCheapProducts) return false;
      ++products;
      ols_product(L, p, out, a, down, tot);
      return true;
    };
    NewtonSettings set;
    set.tol = options.tolerance;
    set.f_floor = f_floor;
    set.inner_max = 2000;
    set.outer_max = 1000;
    result.iterations =
        projected_newton(result.lengths, g, f, diag, L.fixed, product, exact_ols, set);
  } else {
    // keep one pass for the final objective
    auto product = [&](const std::vector<double>& p, std::vector<double>& out, int reserve) {
      if (passes + 1 + reserve + 1 > options.max_passes) return false;
      ++passes;
      ++products;
      SweepResult r = sweeper.run(SweepKind::product, p);
      out = std::move(r.first);
      for (std::size_t e = 0; e < L.e; ++e) {
        if (L.fixed[e]) out[e] = 0.0;
      }
      return true;
    };
    NewtonSettings set;
    set.tol = options.tolerance;
    set.f_floor = f_floor;
    // Few conjugate-gradient products per step: the model step does most of the work, and
    // every product is a sweep.
    set.inner_max = 3;
    // The model step: minimise over the whole box the quadratic with the cheap scaled-OLS
    // Hessian in place of the weighted one (no sweep), then search along the way to it (one).
    std::vector<double> y, gm, delta, hd, tmp;
    int cheap_products = 0;
    auto model_product = [&](const std::vector<double>& p, std::vector<double>& out, int reserve) {
      if (cheap_products + reserve >= kMaxCheapProducts) return false;
      ++cheap_products;
      tmp.resize(L.e);
      for (std::size_t e = 0; e < L.e; ++e) tmp[e] = scale[e] * p[e];
      ols_product(L, tmp, out, a, down, tot);
      for (std::size_t e = 0; e < L.e; ++e) out[e] = L.fixed[e] ? 0.0 : scale[e] * out[e];
      return true;
    };
    set.pre_step = [&](std::vector<double>& x, std::vector<double>& gx, double& fx) {
      y = x;
      gm = gx;
      double fm = 0.0;
      NewtonSettings inner;
      inner.crit_rel = 1e-8;
      inner.outer_max = 50;
      projected_newton(y, gm, fm, diag, L.fixed, model_product, scaled_ols, inner);
      delta.resize(L.e);
      double gd = 0.0;
      for (std::size_t e = 0; e < L.e; ++e) {
        delta[e] = y[e] - x[e];
        gd += gx[e] * delta[e];
      }
      if (!(gd < 0.0)) return true;
      if (!product(delta, hd, /*reserve=*/1)) return false;
      const double dhd = dot(delta, hd);
      const double t = dhd > 0.0 ? std::min(1.0, -gd / dhd) : 1.0;
      for (std::size_t e = 0; e < L.e; ++e) {
        if (L.fixed[e]) continue;
        x[e] = std::max(x[e] + t * delta[e], 0.0);
        gx[e] += t * hd[e];
      }
      fx += 2.0 * t * gd + t * t * dhd;
      return true;
    };
    std::vector<double> mdelta;
    set.curvature = [&](const std::vector<double>& dlt) {
      model_product(dlt, mdelta, 0);
      return dot(dlt, mdelta);
    };
    result.iterations =
        projected_newton(result.lengths, g, f, diag, L.fixed, product, scaled_ols, set);
  }
  if (f < 0.0) f = 0.0;
  if (passes < options.max_passes) {
    result.objective = sweeper.run(SweepKind::objective, result.lengths).sum;
    ++passes;
  } else {
    result.objective = f;
  }
  result.passes = passes;
  result.products = products;
  return result;
}

double fit_objective(const WeightedTree& tree, const double* condensed, FitCriterion criterion,
                     const std::vector<double>& lengths) {
  check_tree(tree, lengths);
  if (tree.n_points < 2) return 0.0;
  if (condensed == nullptr) throw std::invalid_argument("no distances");
  const double d_min = smallest_positive_distance(condensed, tree.n_points, 1);
  const TreeLayout L = make_tree_layout(tree);
  CondensedSweep sweeper(L, condensed, criterion == FitCriterion::relative, d_min, 1);
  return sweeper.run(SweepKind::objective, lengths).sum;
}

}  // namespace kelvaran
