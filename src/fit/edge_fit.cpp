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
#include "fit/projected_newton.hpp"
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
// The minimisation over x >= 0 is fit/projected_newton.hpp. The gradient is carried as
// g0 + H (x − x0), never recomputed as Aᵀ W A x − Aᵀ W d, so a fit that is already exact stays
// exact to rounding. Edges that separate no pair (n = 0) have a zero column and keep their
// length.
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
