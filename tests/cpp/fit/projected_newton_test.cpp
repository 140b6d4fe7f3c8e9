/*
 * Runs projected_newton on small dense least-squares problems with x >= 0 and compares the outcome
 * with direct evaluation or an exhaustive solver. solve() computes the half gradient, the value
 * and the diagonal for the start point, then hands the solver two callbacks: Hessian products,
 * counted against a budget, and a Jacobi preconditioner. The solver updates x, g and f in place,
 * so the tests can recompute g and f from the final x and see whether the three still belong
 * together.
 */
#include "fit/projected_newton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "dense_problem.hpp"

namespace kelvaran {
namespace {

struct Outcome {
  std::vector<double> x, g;
  double f = 0.0;
  int steps = 0, products = 0;
};

Outcome solve(const Problem& p, std::vector<double> x0, const std::vector<char>& fixed,
              int product_budget = 1 << 30, NewtonSettings set = {}) {
  Outcome run;
  run.x = std::move(x0);
  run.g = p.half_gradient(run.x);
  run.f = p.value(run.x);
  const auto diag = p.diagonal();
  // Refuses, leaving out untouched, once the products made plus the reserve asked for reach the
  // budget. With budget 3 and reserve 0, three products run and the fourth is refused; with budget
  // 0 none runs.
  auto product = [&](const std::vector<double>& v, std::vector<double>& out, int reserve) {
    if (run.products + reserve >= product_budget) return false;
    ++run.products;
    out = p.hessian_times(v);
    return true;
  };
  auto jacobi = [](const std::vector<double>& r, const std::vector<char>& free,
                   const std::vector<double>& D, std::vector<double>& z) {
    z.assign(r.size(), 0.0);
    // Zero on coordinates that are not free keeps them out of the search direction and skips the
    // division by D there.
    for (std::size_t e = 0; e < r.size(); ++e) z[e] = free[e] ? r[e] / D[e] : 0.0;
  };
  if (set.tol == 0.0) set.tol = 1e-24;
  // as the edge fit does: rounding at an exact optimum is not worth a step
  if (set.f_floor == 0.0) set.f_floor = 1e-20 * dot(p.d, p.d);
  run.steps = projected_newton(run.x, run.g, run.f, diag, fixed, product, jacobi, set);
  return run;
}

TEST(ProjectedNewton, FindsTheNonNegativeLeastSquaresOptimum) {
  expect_nnls_optima(5, 1e-6, [](const Problem& p, const std::vector<double>& x0) {
    const Outcome r = solve(p, x0, std::vector<char>(x0.size(), 0));
    // the value carried along is the value at the solution
    EXPECT_NEAR(r.f, p.value(r.x), 1e-9 * std::max(1.0, p.value(r.x)));
    return r.x;
  });
}

TEST(ProjectedNewton, KeepsTheGradientAndValueInStepWithX) {
  const Problem p = random_problem(12, 6, 7);
  const Outcome r = solve(p, std::vector<double>(6, 3.0), std::vector<char>(6, 0));
  const auto g = p.half_gradient(r.x);
  for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(r.g[c], g[c], 1e-9);
  EXPECT_NEAR(r.f, p.value(r.x), 1e-9);
  EXPECT_GE(r.steps, 1);
}

TEST(ProjectedNewton, FixedCoordinatesNeverMove) {
  const Problem p = random_problem(10, 5, 3);
  const std::vector<char> fixed = {0, 1, 0, 1, 0};
  const std::vector<double> x0 = {0.5, 2.5, 0.5, -0.0, 0.5};
  const Outcome r = solve(p, x0, fixed);
  EXPECT_EQ(r.x[1], 2.5);
  // Holds for -0.0 too, since the two zeros compare equal.
  EXPECT_EQ(r.x[3], 0.0);
  // the others are optimal for the problem restricted to them
  Problem q = p;
  for (std::size_t row = 0; row < p.rows; ++row) {
    // Moves the share of the fixed x[1] = 2.5 to the right-hand side. x[3] is fixed at zero and
    // has no share to move.
    q.d[row] -= p.a[row * p.cols + 1] * 2.5;
    q.a[row * p.cols + 1] = 0.0;
    q.a[row * p.cols + 3] = 0.0;
  }
  Problem reduced;
  reduced.rows = p.rows;
  reduced.cols = 3;
  reduced.d = q.d;
  for (std::size_t row = 0; row < p.rows; ++row) {
    for (std::size_t c : {0, 2, 4}) reduced.a.push_back(q.a[row * p.cols + c]);
  }
  const auto best = exhaustive_nnls(reduced);
  EXPECT_NEAR(r.x[0], best[0], 1e-6);
  EXPECT_NEAR(r.x[2], best[1], 1e-6);
  EXPECT_NEAR(r.x[4], best[2], 1e-6);
}

TEST(ProjectedNewton, StopsWhenTheProductBudgetIsSpentWithoutIncreasingF) {
  const Problem p = random_problem(30, 6, 11);
  const std::vector<double> x0(6, 2.0);
  for (const int budget : {0, 1, 2, 3, 5}) {
    const Outcome r = solve(p, x0, std::vector<char>(6, 0), budget);
    EXPECT_LE(r.products, budget);
    EXPECT_LE(r.f, p.value(x0));
    EXPECT_NEAR(r.f, p.value(r.x), 1e-9 * p.value(x0));
    for (double v : r.x) EXPECT_GE(v, 0.0);
  }
}

TEST(ProjectedNewton, AnOptimalStartTakesNoStep) {
  const Problem p = random_problem(9, 4, 5);
  // exact optimum of a consistent system: d = A x* with x* > 0
  Problem exact = p;
  const std::vector<double> target = {1.0, 0.5, 2.0, 0.25};
  for (std::size_t r = 0; r < p.rows; ++r) {
    // d is rebuilt as A times target, so the residual and with it the gradient vanish at target up
    // to rounding, which the tol of 1e-10 is there to absorb.
    exact.d[r] = 0.0;
    for (std::size_t c = 0; c < 4; ++c) exact.d[r] += p.a[r * 4 + c] * target[c];
  }
  NewtonSettings set;
  set.tol = 1e-10;
  const Outcome r = solve(exact, target, std::vector<char>(4, 0), 1 << 30, set);
  EXPECT_EQ(r.steps, 0);
  EXPECT_EQ(r.x, target);
  EXPECT_EQ(r.products, 0);
}

TEST(ProjectedNewton, PreStepAndCurvatureHooksAreHonoured) {
  const Problem p = random_problem(15, 5, 13);
  NewtonSettings set;
  int calls = 0;
  // Called before a step: the first two calls let it go ahead and the third stops the run, hence
  // three calls and two steps.
  set.pre_step = [&](std::vector<double>&, std::vector<double>&, double&) { return ++calls < 3; };
  const Outcome stopped =
      solve(p, std::vector<double>(5, 1.0), std::vector<char>(5, 0), 1 << 30, set);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(stopped.steps, 2);
  // an exact curvature changes no accepted step, only skips products
  NewtonSettings with_curvature;
  with_curvature.curvature = [&](const std::vector<double>& dlt) {
    // Calls hessian_times directly, past the counting callback, so the curvature does not show up
    // in run.products.
    return dot(dlt, p.hessian_times(dlt));
  };
  const Outcome plain = solve(p, std::vector<double>(5, 1.0), std::vector<char>(5, 0));
  const Outcome curved =
      solve(p, std::vector<double>(5, 1.0), std::vector<char>(5, 0), 1 << 30, with_curvature);
  for (std::size_t c = 0; c < 5; ++c) EXPECT_NEAR(curved.x[c], plain.x[c], 1e-9);
  EXPECT_LE(curved.products, plain.products);
}

}  // namespace
}  // namespace kelvaran
