#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "fit/active_set.hpp"
#include "fit/edge_fit.hpp"
#include "fit/ols_solver.hpp"
#include "fit/projected_newton.hpp"
#include "fit/sweep.hpp"
#include "fit/tree_layout.hpp"

namespace kelvaran {

// Tikhonov weight, relative to the diagonal, of the direct OLS solve.
inline constexpr double kRegularisation = 1e-9;

// Most O(V) Hessian products a fit spends on recurrences.
inline constexpr int kMaxCheapProducts = 20000;

// Most active-set steps of one model step.
inline constexpr int kModelSteps = 30;

// The state a criterion's minimisation moves: lengths x, half the gradient g, the criterion f
// and the Hessian's diagonal, with what it spent.
struct Descent {
  std::vector<double> x, g, diag;
  double f = 0.0;
  double f_floor = 0.0;  // values below it are rounding: f is not asked to shrink further
  int passes = 0;        // sweeps over the pairs
  int products = 0;      // Hessian products
  int iterations = 0;    // projected Newton steps
};

// The state after the first (gradient) sweep from lengths x, with the Hessian diagonal; g is
// zero on the edges in `fixed`.
Descent start_descent(std::vector<double> x, SweepResult& first, std::vector<double> diag,
                      const std::vector<char>& fixed);

// The fit's result: the final objective by one more sweep when the budget allows, else the
// descent's own running value.
template <typename Sweep>
FitResult finish_descent(Sweep& sweep, Descent& d, double initial_objective, int max_passes) {
  FitResult result;
  result.initial_objective = initial_objective;
  result.lengths = std::move(d.x);
  result.iterations = d.iterations;
  if (d.f < 0.0) d.f = 0.0;
  if (d.passes < max_passes) {
    result.objective = sweep.run(SweepKind::objective, result.lengths).sum;
    ++d.passes;
  } else {
    result.objective = d.f;
  }
  result.passes = d.passes;
  result.products = d.products;
  return result;
}

// The OLS criterion over all point pairs: the Hessian products are O(V) recurrences and the
// preconditioner the exact OLS solve, so each Newton step is exact and a fit takes a few outer
// steps and a few dozen O(V) products. d.diag must be the OLS diagonal n (N − n).
void descend_ols(const TreeLayout& L, double tolerance, Descent& d);

// OLS Hessian diagonal n (N − n) per edge, for the points of L.
std::vector<double> ols_diagonal(const TreeLayout& L);

// Per edge, the S that rescales the OLS Hessian to the diagonal `diag`: sqrt(diag / n (N − n)),
// 1 where either is 0.
std::vector<double> ols_scale(const TreeLayout& L, const std::vector<double>& diag);

// The preconditioner of the sweep descents: the exact solve for S H_ols S, S = ols_scale.
struct ScaledOls {
  ScaledOls(const TreeLayout& L, const std::vector<double>& diag)
      : solver(L), scale(ols_scale(L, diag)) {}
  void operator()(const std::vector<double>& r, const std::vector<char>& free,
                  const std::vector<double>&, std::vector<double>& z) {
    solver.solve(r, free, &scale, kRegularisation, z);
  }
  OlsSolver solver;
  std::vector<double> scale;
};

// The model step: minimise over the whole box the quadratic with the cheap scaled-OLS Hessian
// in place of the swept one (no sweep), by active-set steps whose face solves are exact, then
// search along the way to it (one sweep). From a construction's lengths most edges change
// sides of the bound at once; projected Newton on the model moved them a few at a time (at
// 100,000 points, 50 of its steps took off 1% of what these take off).
struct ModelStep {
  ModelStep(const TreeLayout& L, const std::vector<char>& fixed, const std::vector<double>& diag,
            ScaledOls& scaled_ols)
      : L(L), fixed(fixed), diag(diag), scaled_ols(scaled_ols) {}

  bool product(const std::vector<double>& p, std::vector<double>& out, int reserve) {
    if (cheap_products + reserve >= kMaxCheapProducts) return false;
    ++cheap_products;
    const std::vector<double>& scale = scaled_ols.scale;
    tmp.resize(L.e);
    for (std::size_t e = 0; e < L.e; ++e) tmp[e] = scale[e] * p[e];
    ols_product(L, tmp, out, a, down, tot);
    for (std::size_t e = 0; e < L.e; ++e) out[e] = fixed[e] ? 0.0 : scale[e] * out[e];
    return true;
  }

  // Moves x (with gx and fx) towards the model's minimiser; false when no sweep is left.
  template <typename Product>
  bool step(Product& swept, std::vector<double>& x, std::vector<double>& gx, double& fx) {
    auto cheap = [this](const std::vector<double>& p, std::vector<double>& out) {
      return product(p, out, 0);
    };
    auto exact = [this](const std::vector<double>& r, const std::vector<char>& free,
                        std::vector<double>& z) { scaled_ols(r, free, diag, z); };
    y = active_set_minimise(x, gx, diag, fixed, cheap, exact, kModelSteps);
    delta.resize(L.e);
    double gd = 0.0;
    for (std::size_t e = 0; e < L.e; ++e) {
      delta[e] = y[e] - x[e];
      gd += gx[e] * delta[e];
    }
    if (!(gd < 0.0)) return true;
    if (!swept(delta, hd, /*reserve=*/1)) return false;
    const double dhd = dot(delta, hd);
    const double t = dhd > 0.0 ? std::min(1.0, -gd / dhd) : 1.0;
    for (std::size_t e = 0; e < L.e; ++e) {
      if (fixed[e]) continue;
      x[e] = std::max(x[e] + t * delta[e], 0.0);
      gx[e] += t * hd[e];
    }
    fx += 2.0 * t * gd + t * t * dhd;
    return true;
  }

  const TreeLayout& L;
  const std::vector<char>& fixed;
  const std::vector<double>& diag;
  ScaledOls& scaled_ols;
  int cheap_products = 0;
  std::vector<double> a, down, tot, tmp, y, delta, hd;
};

// Projected Newton's stopping rule for a descent from d, `tolerance` relative to its f.
inline NewtonSettings descent_settings(double tolerance, const Descent& d) {
  NewtonSettings set;
  set.tol = tolerance;
  set.f_floor = d.f_floor;
  return set;
}

// H p by one sweep, counted in d.passes and d.products, 0 on the edges in `fixed`; false when
// the sweep and `reserve` more, and one for the final objective, would exceed max_passes.
template <typename Sweep>
auto sweep_product(const TreeLayout& L, const std::vector<char>& fixed, Sweep& sweep,
                   int max_passes, Descent& d) {
  return [&L, &fixed, &sweep, max_passes, &d](const std::vector<double>& p,
                                              std::vector<double>& out, int reserve) {
    if (d.passes + 1 + reserve + 1 > max_passes) return false;
    ++d.passes;
    ++d.products;
    SweepResult r = sweep.run(SweepKind::product, p);
    out = std::move(r.first);
    for (std::size_t e = 0; e < L.e; ++e) {
      if (fixed[e]) out[e] = 0.0;
    }
    return true;
  };
}

// A criterion whose Hessian products are sweeps: sweep.run(SweepKind::product, p) gives H p in
// `first`. The preconditioner is the exact solve for S H_ols S, the OLS Hessian rescaled (S
// diagonal) to the weighted diagonal, and each outer step starts with a model step: the whole
// NNLS with S H_ols S in place of H, solved with O(V) products only, then one sweep for the
// exact line search towards its solution. The model step fixes most of the active set at once,
// which the ε-active rule alone does a few edges at a time; the Newton step that follows
// spends at most `cg_products` products on conjugate gradients (with none, only the edges at
// their bound take a scaled gradient step, or the free ones the preconditioned step when that
// fails; see projected_newton), and its arc search skips, without a sweep, the
// steps that the model's curvature predicts to fail. A model step is worth far more than the
// sweeps conjugate gradients spend in its place (sampled OLS at 100,000 points, 30 passes:
// distortion 0.144 with a model step at every outer step and three products, 0.247 with long
// conjugate gradients after three). Edges in `fixed` keep their length. Keeps one of
// max_passes for the final objective.
template <typename Sweep>
void descend_by_sweeps(const TreeLayout& L, const std::vector<char>& fixed, Sweep& sweep,
                       double tolerance, int max_passes, int cg_products, Descent& d,
                       double min_progress = 0.0) {
  ScaledOls scaled_ols(L, d.diag);
  auto product = sweep_product(L, fixed, sweep, max_passes, d);
  NewtonSettings set = descent_settings(tolerance, d);
  set.inner_max = cg_products;
  set.min_progress = min_progress;
  ModelStep model(L, fixed, d.diag, scaled_ols);
  set.pre_step = [&](std::vector<double>& x, std::vector<double>& gx, double& fx) {
    return model.step(product, x, gx, fx);
  };
  std::vector<double> mdelta;
  set.curvature = [&](const std::vector<double>& dlt) {
    model.product(dlt, mdelta, 0);
    return dot(dlt, mdelta);
  };
  d.iterations = projected_newton(d.x, d.g, d.f, d.diag, fixed, product, scaled_ols, set);
}

}  // namespace kelvaran
