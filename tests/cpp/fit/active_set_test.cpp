#include "fit/active_set.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dense_problem.hpp"

namespace kelvaran {
namespace {

struct Minimised {
  std::vector<double> y;
  int products = 0;
};

// From x0, with the exact face solve of the normal equations: the model 2 g0ᵀ (y − x0) +
// (y − x0)ᵀ H (y − x0) is |A y − d|² − |A x0 − d|², so its minimiser is the NNLS optimum.
Minimised minimise(const Problem& p, const std::vector<double>& x0, const std::vector<char>& fixed,
                   int budget = 1 << 30, int steps = 50) {
  Minimised run;
  auto product = [&](const std::vector<double>& v, std::vector<double>& out) {
    if (run.products >= budget) return false;
    ++run.products;
    out = p.hessian_times(v);
    return true;
  };
  auto solve = [&](const std::vector<double>& r, const std::vector<char>& free,
                   std::vector<double>& z) {
    std::vector<std::size_t> support;
    for (std::size_t c = 0; c < p.cols; ++c) {
      if (free[c]) support.push_back(c);
    }
    z = solve_normal(p, support, r);
  };
  run.y = active_set_minimise(x0, p.half_gradient(x0), p.diagonal(), fixed, product, solve, steps);
  return run;
}

TEST(ActiveSet, FindsTheNonNegativeLeastSquaresOptimum) {
  expect_nnls_optima(7, 1e-9, [](const Problem& p, const std::vector<double>& x0) {
    return minimise(p, x0, std::vector<char>(x0.size(), 0)).y;
  });
}

TEST(ActiveSet, FixedCoordinatesKeepTheirValue) {
  const Problem p = random_problem(10, 5, 3);
  const std::vector<char> fixed = {0, 1, 0, 1, 0};
  const Minimised r = minimise(p, {0.5, 2.5, 0.5, 0.0, 0.5}, fixed);
  EXPECT_EQ(r.y[1], 2.5);
  EXPECT_EQ(r.y[3], 0.0);
  const auto g = p.half_gradient(r.y);
  for (const std::size_t c : {0, 2, 4}) {
    // optimal on the others: zero gradient where positive, non-negative where at 0
    EXPECT_GE(g[c], -1e-9);
    if (r.y[c] > 0.0) {
      EXPECT_NEAR(g[c], 0.0, 1e-9);
    }
  }
}

TEST(ActiveSet, ASpentBudgetStillGivesAFeasiblePoint) {
  const Problem p = random_problem(30, 6, 11);
  for (const int budget : {0, 1, 2, 3}) {
    const Minimised r = minimise(p, std::vector<double>(6, 2.0), std::vector<char>(6, 0), budget);
    EXPECT_LE(r.products, budget);
    for (const double v : r.y) EXPECT_GE(v, 0.0);
  }
}

}  // namespace
}  // namespace kelvaran
