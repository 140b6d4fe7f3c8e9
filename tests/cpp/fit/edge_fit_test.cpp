/*
 * Checks the edge length fit over all point pairs against a slow dense solver and against inputs
 * whose answer is known. Most tests turn an edge list into a tree, draw or derive distances in
 * condensed order (pairs i < j, row by row), and hand both to expect_optimal, which fits the tree
 * and solves the same problem by brute force. The others look at the result directly: work counts,
 * thread independence, kept lengths, clamped starts and refusals. Trees and metrics come from
 * fixed seeds, so a failing seed can be rerun alone.
 */
#include "fit/edge_fit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit_oracles.hpp"

namespace kelvaran {
namespace {

// Fits with the many_passes budget, so that the converged minimum is what gets compared. The size
// assertion comes first because path_lengths indexes its matrix by the number of lengths. A fatal
// failure leaves this helper but not the calling test.
void expect_optimal(const EdgeList& edges, const std::vector<double>& d, FitCriterion c) {
  const WeightedTree t = build(edges);
  const FitResult r = fit_edge_lengths(t, d.data(), c, many_passes());
  const auto best = brute_nnls(t, d, c);
  const double f_best = brute_objective(t, d, c, best);
  ASSERT_EQ(r.lengths.size(), t.edge_count());
  for (double x : r.lengths) EXPECT_GE(x, 0.0);
  // Recomputes the objective from the returned lengths, so a stale or drifted running value is
  // caught. The 1e-300 floor keeps the tolerance positive when the optimum is zero.
  EXPECT_NEAR(r.objective, brute_objective(t, d, c, r.lengths), 1e-10 * std::max(f_best, 1e-300));
  EXPECT_LE(r.objective, f_best * (1 + 1e-8) + 1e-300);
  // The lower bound matters too: with non-negative lengths nothing can beat the optimum, so a
  // smaller value would mean a different objective.
  EXPECT_GE(r.objective, f_best * (1 - 1e-8));
  EXPECT_LE(r.objective, r.initial_objective);
  EXPECT_GE(r.passes, 1);
  // the optimal path lengths are unique (f is strictly convex in them), the lengths need not be
  const auto mine = path_lengths(t, r.lengths);
  const auto theirs = path_lengths(t, best);
  double scale = 0.0;
  for (double x : d) scale = std::max(scale, x);
  // Looser than the objective check because f is flat at its minimum: a path error of 1e-5 moves f
  // by the order of 1e-10. Lengths are not compared, since at a degree-2 Steiner vertex 2 + 3 and
  // 1 + 4 give the same path.
  for (std::size_t k = 0; k < mine.size(); ++k) EXPECT_NEAR(mine[k], theirs[k], 1e-5 * scale);
}

TEST(EdgeFit, MatchesDenseNnlsOnRandomTreesWithPointsAnywhere) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    // n runs from 4 to 9, with 0 to 4 Steiner vertices. Seed 5, for example, gives 9 points and no
    // Steiner vertex.
    const std::int32_t n = 4 + static_cast<std::int32_t>(seed % 6);
    const EdgeList edges = random_tree(n, n + static_cast<std::int32_t>(seed % 5), seed);
    const auto d = random_metric(n, 100 + seed);
    for (const FitCriterion c : kBoth) {
      SCOPED_TRACE("seed " + std::to_string(seed) +
                   (c == FitCriterion::ols ? " ols" : " relative"));
      expect_optimal(edges, d, c);
    }
  }
}

TEST(EdgeFit, OlsNewtonStepsAreExact) {
  // The O(V) solve of the OLS normal equations makes each Newton step exact: a handful of
  // steps and products, whatever the tree (points inside, degree-2 chains, point-free
  // branches, balanced edges).
  for (std::uint64_t seed = 30; seed < 40; ++seed) {
    // 20, 26, 32 or 38 vertices for the same 20 points, so up to 18 Steiner vertices.
    const EdgeList edges = random_tree(20, 20 + static_cast<std::int32_t>(seed % 4) * 6, seed);
    const auto d = random_metric(20, seed);
    const WeightedTree t = build(edges);
    const FitResult r = fit_edge_lengths(t, d.data(), FitCriterion::ols, many_passes());
    EXPECT_EQ(r.passes, 2);
    EXPECT_LE(r.iterations, 12) << "seed " << seed;
    EXPECT_LE(r.products, 60) << "seed " << seed;
    expect_optimal(edges, d, FitCriterion::ols);
  }
  // an even number of points split 2 | 2 by the middle edge
  EdgeList e;
  e.n = 4;
  e.u = {4, 4, 5, 5, 4};
  e.v = {0, 1, 2, 3, 5};
  e.w = {1, 1, 1, 1, 1};
  // In condensed order: d01 = 2, d02 = 3, d03 = 3.5, d12 = 3.2, d13 = 2.9, d23 = 1.5. Since d02 +
  // d13 = 5.9 but d03 + d12 = 6.7, no lengths fit exactly.
  const std::vector<double> d = {2.0, 3.0, 3.5, 3.2, 2.9, 1.5};
  const FitResult r = fit_edge_lengths(build(e), d.data(), FitCriterion::ols, many_passes());
  EXPECT_LE(r.products, 10);
  expect_optimal(e, d, FitCriterion::ols);
}

TEST(EdgeFit, MatchesDenseNnlsOnLargerTrees) {
  for (std::uint64_t seed = 20; seed < 23; ++seed) {
    // 276 pairs by 39 edges, which the dense oracle can still handle.
    const EdgeList edges = random_tree(24, 40, seed);
    const auto d = random_metric(24, seed);
    for (const FitCriterion c : kBoth) expect_optimal(edges, d, c);
  }
}

TEST(EdgeFit, BinaryTreeWithLeafPointsMatchesDenseNnls) {
  // ((0,1),(2,3)) and 4 hanging from the middle, Steiner 5, 6, 7
  EdgeList e;
  e.n = 5;
  e.u = {5, 5, 6, 6, 7, 7, 7};
  e.v = {0, 1, 2, 3, 5, 6, 4};
  e.w = {1, 1, 1, 1, 1, 1, 1};
  const auto d = random_metric(5, 7);
  for (const FitCriterion c : kBoth) expect_optimal(e, d, c);
}

TEST(EdgeFit, DegreeTwoSteinerChainsAndZeroLengthEdges) {
  // 0 - 10 - 11 - 1, 11 - 2, 10 - 12 - 3, with two zero lengths; 10 and 12 have degree 3 and 2
  EdgeList e;
  e.n = 4;
  // Ids 4 to 9 are absent, so the build must accept gaps. Edges 10-12 and 12-3 lie on the same
  // paths, which fixes their sum but not the split.
  e.u = {0, 10, 11, 11, 10, 12};
  e.v = {10, 11, 1, 2, 12, 3};
  e.w = {0.0, 1.0, 0.0, 2.0, 1.0, 1.0};
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    const auto d = random_metric(4, seed);
    for (const FitCriterion c : kBoth) expect_optimal(e, d, c);
  }
}

TEST(EdgeFit, EdgesSeparatingNoPairKeepTheirLength) {
  // point-free Steiner branch 0 - 5 - 6 - 7
  EdgeList e;
  e.n = 3;
  e.u = {0, 0, 0, 5, 6};
  e.v = {1, 2, 5, 6, 7};
  e.w = {1.0, 1.0, 3.5, 0.25, 2.0};
  const std::vector<double> d = {2.0, 3.0, 4.0};
  const FitResult r = fit_edge_lengths(build(e), d.data(), FitCriterion::ols, many_passes());
  // Exact equality: these edges lead to no point, so even a rounding change would be wrong.
  EXPECT_EQ(r.lengths[2], 3.5);
  EXPECT_EQ(r.lengths[3], 0.25);
  EXPECT_EQ(r.lengths[4], 2.0);
  // 0 is the centre of a star of three points: d01 = a+b... solve exactly
  // a = x01 + x02 etc.: x1 + x2 = 4 (d12), x1 = d01 = 2, x2 = d02 = 3: 5 != 4, least squares
  expect_optimal(e, d, FitCriterion::ols);
  expect_optimal(e, d, FitCriterion::relative);
}

// The path metric of the tree, condensed.
std::vector<double> tree_metric(const EdgeList& e) {
  const WeightedTree t = build(e);
  return path_lengths(t, t.length);
}

TEST(EdgeFit, TreeMetricsStayExact) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    EdgeList e = random_tree(12, 20, seed);
    e.w[seed % e.w.size()] = 0.0;  // a zero-length edge too
    const auto d = tree_metric(e);
    const WeightedTree t = build(e);
    for (const FitCriterion c : kBoth) {
      const FitResult r = fit_edge_lengths(t, d.data(), c, FitOptions{});
      const auto y = path_lengths(t, r.lengths);
      // The absolute term is needed when the zeroed edge joins two points directly: their distance
      // is 0 and a purely relative tolerance would vanish.
      for (std::size_t k = 0; k < d.size(); ++k) EXPECT_NEAR(y[k], d[k], 1e-9 * d[k] + 1e-12);
      EXPECT_LE(r.objective, 1e-20);
      EXPECT_LE(r.passes, 3);
    }
  }
}

TEST(EdgeFit, RecoversATreeMetricFromWrongLengths) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    EdgeList e = random_tree(10, 16, seed);
    // Must be taken before the lengths are overwritten, otherwise the start would already be exact
    // and the check on initial_objective would fail.
    const auto d = tree_metric(e);
    for (double& w : e.w) w = 1.0;  // forget the lengths
    const WeightedTree t = build(e);
    for (const FitCriterion c : kBoth) {
      const FitResult r = fit_edge_lengths(t, d.data(), c, many_passes());
      const auto y = path_lengths(t, r.lengths);
      for (std::size_t k = 0; k < d.size(); ++k) EXPECT_NEAR(y[k], d[k], 1e-7 * d[k]);
      EXPECT_GT(r.initial_objective, 0.0);
    }
  }
}

TEST(EdgeFit, ThreadCountDoesNotChangeTheResult) {
  const EdgeList e = random_tree(60, 90, 5);
  const auto d = random_metric(60, 5);
  const WeightedTree t = build(e);
  expect_thread_count_irrelevant(
      [&](FitCriterion c, const FitOptions& o) { return fit_edge_lengths(t, d.data(), c, o); }, 4);
}

TEST(EdgeFit, OlsUsesTwoPassesAndRelativeRespectsTheBudget) {
  const EdgeList e = random_tree(30, 50, 9);
  const auto d = random_metric(30, 9);
  const WeightedTree t = build(e);
  const FitResult ols = fit_edge_lengths(t, d.data(), FitCriterion::ols, FitOptions{});
  EXPECT_EQ(ols.passes, 2);
  for (const int budget : {1, 2, 3, 7}) {
    FitOptions o;
    o.max_passes = budget;
    const FitResult r = fit_edge_lengths(t, d.data(), FitCriterion::relative, o);
    EXPECT_LE(r.passes, budget);
    EXPECT_LE(r.objective, r.initial_objective);
    // A fit cut short must still report the objective of the lengths it returns, not of an earlier
    // step.
    EXPECT_NEAR(r.objective, fit_objective(t, d.data(), FitCriterion::relative, r.lengths),
                1e-9 * r.initial_objective);
  }
}

TEST(EdgeFit, ObjectiveHelperMatchesBruteForce) {
  const EdgeList e = random_tree(9, 13, 3);
  auto d = random_metric(9, 3);
  // cell(1, 4, 9) = 9 + 4 - 2 * 3 / 2 = 10: row 0 fills cells 0 to 7, then 1-2 and 1-3 take 8 and
  // 9.
  d[cell(1, 4, 9)] = 0.0;  // a zero distance: relative weights use the smallest positive one
  const WeightedTree t = build(e);
  for (const FitCriterion c : kBoth) {
    EXPECT_NEAR(fit_objective(t, d.data(), c, t.length), brute_objective(t, d, c, t.length),
                1e-12 * brute_objective(t, d, c, t.length));
    expect_optimal(e, d, c);
  }
  // all distances zero: relative falls back to weight 1, and the best tree is all zeros
  const std::vector<double> zeros(d.size(), 0.0);
  const FitResult r = fit_edge_lengths(t, zeros.data(), FitCriterion::relative, many_passes());
  EXPECT_NEAR(r.objective, 0.0, 1e-20);
  EXPECT_EQ(r.objective, fit_objective(t, zeros.data(), FitCriterion::ols, r.lengths));
}

TEST(EdgeFit, OnePointAndTwoPoints) {
  EdgeList one;
  one.n = 1;
  // One point has no pairs, so the null distance pointer must not be read.
  const FitResult r1 = fit_edge_lengths(build(one), nullptr, FitCriterion::ols, FitOptions{});
  EXPECT_TRUE(r1.lengths.empty());
  EXPECT_EQ(r1.passes, 0);

  EdgeList two;  // 0 - 5 - 1
  two.n = 2;
  two.u = {0, 5};
  two.v = {5, 1};
  two.w = {1.0, 1.0};
  const std::vector<double> d = {5.0};
  for (const FitCriterion c : kBoth) {
    const FitResult r = fit_edge_lengths(build(two), d.data(), c, FitOptions{});
    // The start 1 + 1 = 2 has to grow to 5. Both edges lie on the one path, so just their sum is
    // determined.
    EXPECT_NEAR(r.lengths[0] + r.lengths[1], 5.0, 1e-12);
    EXPECT_NEAR(r.objective, 0.0, 1e-20);
  }
}

TEST(EdgeFit, NegativeGivenLengthsStartAtZero) {
  EdgeList e = random_tree(6, 8, 4);
  e.w[0] = -3.0;
  const auto d = random_metric(6, 4);
  const WeightedTree t = build(e);
  const FitResult r = fit_edge_lengths(t, d.data(), FitCriterion::ols, many_passes());
  // Relies on the tree keeping the edges in input order, so that index 0 is the edge given -3.
  std::vector<double> clamped = t.length;
  clamped[0] = 0.0;
  EXPECT_NEAR(r.initial_objective, brute_objective(t, d, FitCriterion::ols, clamped), 1e-9);
  expect_optimal(e, d, FitCriterion::ols);
}

TEST(EdgeFit, RefusesBadDistancesLengthsAndOptions) {
  const EdgeList e = random_tree(5, 7, 1);
  const WeightedTree t = build(e);
  const auto good = random_metric(5, 1);
  // Negative infinity must be reported as negative, not infinite, and -1e-300 shows that no slack
  // is allowed below zero.
  const struct {
    double value;
    const char* word;
  } bad[] = {{std::nan(""), "NaN"},
             {std::numeric_limits<double>::infinity(), "infinite"},
             {-std::numeric_limits<double>::infinity(), "negative"},
             {-1e-300, "negative"}};
  for (const auto& b : bad) {
    // First and last of the 10 distances, to catch a scan that misses either end.
    for (std::size_t at : {std::size_t{0}, good.size() - 1}) {
      auto d = good;
      d[at] = b.value;
      for (const FitCriterion c : kBoth) {
        EXPECT_THAT([&] { fit_edge_lengths(t, d.data(), c, FitOptions{}); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr(b.word)));
        EXPECT_THROW(fit_objective(t, d.data(), c, t.length), std::invalid_argument);
      }
    }
  }
  EdgeList nan_length = e;
  nan_length.w[2] = std::nan("");
  // The tree is built inside the lambda, so the refusal may come from the build or from the fit.
  EXPECT_THAT([&] { fit_edge_lengths(build(nan_length), good.data(), FitCriterion::ols, {}); },
              testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("not finite")));
  // One length for a tree of 6 edges.
  EXPECT_THROW(fit_objective(t, good.data(), FitCriterion::ols, {1.0}), std::invalid_argument);
  FitOptions o;
  o.max_passes = 0;
  EXPECT_THROW(fit_edge_lengths(t, good.data(), FitCriterion::ols, o), std::invalid_argument);
  // Reset between cases so that a single field is bad each time.
  o = FitOptions{};
  o.n_threads = 0;
  EXPECT_THROW(fit_edge_lengths(t, good.data(), FitCriterion::ols, o), std::invalid_argument);
  o = FitOptions{};
  o.tolerance = std::nan("");
  EXPECT_THROW(fit_edge_lengths(t, good.data(), FitCriterion::ols, o), std::invalid_argument);
}

}  // namespace
}  // namespace kelvaran
