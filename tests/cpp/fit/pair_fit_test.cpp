/*
 * Checks the edge length fit on a chosen list of point pairs. Pairs owns parallel arrays and lends
 * them to the fit through a view; all_pairs and some_pairs fill it from condensed distances. Small
 * trees are compared with the all-pairs fit or with dense NNLS on the same rows. Trees too large
 * for that are compared with a directly computed sum, or with a second fit under another thread
 * count, id type or pair order. The remaining tests cover uncrossed edges, refusals and stopping
 * on slow progress.
 */
#include "fit/pair_fit.hpp"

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

#include "fit/edge_fit.hpp"
#include "fit_oracles.hpp"
#include "metric/tree_distances.hpp"

namespace kelvaran {
namespace {

// Pairs with their distances, owned.
struct Pairs {
  // Entry k of the three arrays describes one pair: points i[k] and j[k] at distance d[k]. They
  // must stay equally long, because view takes the count from i alone.
  std::vector<std::int64_t> i, j;
  std::vector<double> d;
  // Lends pointers without copying, so the view is good until a vector reallocates or this object
  // dies. A temporary Pairs lasts to the end of the full expression, which is enough for a direct
  // call.
  PairSet view() const { return PairSet{i.data(), j.data(), d.data(), i.size()}; }
};

// Every pair i < j in condensed order, with the condensed distances.
Pairs all_pairs(std::int32_t n, const std::vector<double>& condensed) {
  // The loops must follow condensed order, because the distances are copied over as they stand.
  // For n = 4 that is 01, 02, 03, 12, 13, 23.
  Pairs p;
  for (std::int32_t a = 0; a < n; ++a) {
    for (std::int32_t b = a + 1; b < n; ++b) {
      p.i.push_back(a);
      p.j.push_back(b);
    }
  }
  p.d = condensed;
  return p;
}

// A random subset of the condensed pairs, each end order random, and their condensed indices.
Pairs some_pairs(std::int32_t n, const std::vector<double>& condensed, double keep,
                 std::uint64_t seed, std::vector<std::size_t>& index) {
  // Each pair is kept with probability keep. The draws do not depend on the distances, so the same
  // n, keep and seed select the same pairs from another metric.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Pairs p;
  index.clear();
  for (std::int32_t a = 0; a < n; ++a) {
    for (std::int32_t b = a + 1; b < n; ++b) {
      if (u(rng) >= keep) continue;
      const bool swap = u(rng) < 0.5;
      p.i.push_back(swap ? b : a);
      p.j.push_back(swap ? a : b);
      // Uses a and b, not the swapped ends, since cell needs the smaller id first. With n = 5,
      // pair 1-3 gives 5 + 3 - 3 = 5, whichever end is stored in i.
      const std::size_t k = cell(static_cast<std::size_t>(a), static_cast<std::size_t>(b),
                                 static_cast<std::size_t>(n));
      p.d.push_back(condensed[k]);
      index.push_back(k);
    }
  }
  return p;
}

TEST(PairFit, AllPairsGivenAsAPairSetMatchTheDenseFit) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    // n runs from 5 to 11, with 0 to 5 Steiner vertices.
    const std::int32_t n = 5 + static_cast<std::int32_t>(seed % 7);
    const WeightedTree t = build(random_tree(n, n + static_cast<std::int32_t>(seed % 6), seed));
    const auto d = random_metric(n, 40 + seed);
    const Pairs p = all_pairs(n, d);
    for (const FitCriterion c : kBoth) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (c == FitCriterion::ols ? " ols" : " rel"));
      const FitResult dense = fit_edge_lengths(t, d.data(), c, many_passes());
      const FitResult pairs = fit_edge_lengths_on_pairs(t, p.view(), c, many_passes());
      // Objectives are compared, not lengths, because several sets of lengths can be optimal. The
      // tolerance scales with the starting value, so it does not collapse when the optimum is
      // small.
      EXPECT_NEAR(pairs.objective, dense.objective, 1e-9 * dense.initial_objective);
      EXPECT_NEAR(pairs.initial_objective, dense.initial_objective,
                  1e-12 * dense.initial_objective);
      // Evaluates both helpers at the unfitted lengths, which separates an error in the objective
      // from one in the descent.
      EXPECT_NEAR(pair_fit_objective(t, p.view(), c, t.length),
                  fit_objective(t, d.data(), c, t.length), 1e-12 * dense.initial_objective);
    }
  }
}

TEST(PairFit, MatchesDenseNnlsOnTheSamePairs) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    const std::int32_t n = 8 + static_cast<std::int32_t>(seed % 6);
    const WeightedTree t = build(random_tree(n, n + 6, 70 + seed));
    const auto d = random_metric(n, 80 + seed);
    std::vector<std::size_t> index;
    const Pairs p = some_pairs(n, d, 0.4, seed, index);
    const auto rows_all = path_matrix(t);
    std::vector<std::vector<char>> rows;
    // Row r must belong to p.d[r]; index lists the condensed cells in the order the pairs were
    // kept.
    for (const std::size_t k : index) rows.push_back(rows_all[k]);
    for (const FitCriterion c : kBoth) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (c == FitCriterion::ols ? " ols" : " rel"));
      const auto w = pair_weights(p.d, c);
      const auto best = brute_nnls_rows(rows, p.d, w, t.edge_count());
      double f_best = 0.0;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        double y = 0.0;
        // An edge that no kept pair crosses stays 0 in best but keeps its start in the fit. It
        // adds to no row, so the objectives still agree.
        for (std::size_t e = 0; e < best.size(); ++e) y += rows[r][e] ? best[e] : 0.0;
        f_best += w[r] * (y - p.d[r]) * (y - p.d[r]);
      }
      const FitResult r = fit_edge_lengths_on_pairs(t, p.view(), c, many_passes());
      for (double x : r.lengths) EXPECT_GE(x, 0.0);
      EXPECT_NEAR(r.objective, pair_fit_objective(t, p.view(), c, r.lengths),
                  1e-10 * r.initial_objective);
      EXPECT_LE(r.objective, f_best * (1 + 1e-8) + 1e-300);
      EXPECT_GE(r.objective, f_best * (1 - 1e-8));
    }
  }
}

TEST(PairFit, EdgesNoPairCrossesKeepTheirLength) {
  // star 0 - 4 - {1, 2, 3}; the only pair is (1, 2), so edges 4-0 and 4-3 keep their length
  EdgeList e;
  e.n = 4;
  e.u = {4, 4, 4, 4};
  e.v = {0, 1, 2, 3};
  e.w = {7.0, 1.0, 1.0, 0.5};
  Pairs p;
  p.i = {1};
  p.j = {2};
  p.d = {5.0};
  for (const FitCriterion c : kBoth) {
    const FitResult r = fit_edge_lengths_on_pairs(build(e), p.view(), c, many_passes());
    EXPECT_EQ(r.lengths[0], 7.0);
    EXPECT_EQ(r.lengths[3], 0.5);
    // The start 1 + 1 = 2 has to grow to 5; the pair fixes the sum, not the split.
    EXPECT_NEAR(r.lengths[1] + r.lengths[2], 5.0, 1e-12);
  }
}

TEST(PairFit, TreeMetricsStayExactOnSampledPairs) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    EdgeList e = random_tree(30, 50, seed);
    e.w[seed % e.w.size()] = 0.0;
    const WeightedTree t = build(e);
    const auto d = path_lengths(t, t.length);
    std::vector<std::size_t> index;
    // About 43 of the 435 pairs for 49 edges, so many sets of lengths reach zero on the sample.
    const Pairs p = some_pairs(30, d, 0.1, seed, index);
    for (const FitCriterion c : kBoth) {
      const FitResult r = fit_edge_lengths_on_pairs(t, p.view(), c, FitOptions{});
      EXPECT_LE(r.objective, 1e-20);
      EXPECT_LE(r.passes, 3);
      const auto y = path_lengths(t, r.lengths);
      // Looks at all pairs, sampled or not. A fit that drifted to another zero-objective solution
      // would pass the checks above and fail here.
      for (std::size_t k = 0; k < d.size(); ++k) EXPECT_NEAR(y[k], d[k], 1e-9 * d[k] + 1e-12);
    }
  }
}

TEST(PairFit, DeepTreesNeedNoRecursion) {
  // a path of 200,000 points: rooted at its centroid, depth 10^5
  const std::int32_t n = 200000;
  const WeightedTree t = path_tree(n);
  Pairs p;
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::int64_t> pick(0, n - 1);
  while (p.i.size() < 1000) {
    const std::int64_t a = pick(rng), b = pick(rng);
    // Draws again, since a pair joining a point to itself is refused.
    if (a == b) continue;
    p.i.push_back(a);
    p.j.push_back(b);
    p.d.push_back(0.0);
  }
  double expected = 0.0;  // d = 0: the objective is the sum of squared path lengths
  for (std::size_t k = 0; k < p.i.size(); ++k) {
    // Neighbours on the line are consecutive ids one unit apart, so the path length is the id
    // difference. The sum is at most 1000 * 200000^2 = 4e13, below 2^53, so expected is exact.
    const double len = static_cast<double>(std::abs(p.i[k] - p.j[k]));
    expected += len * len;
  }
  EXPECT_DOUBLE_EQ(pair_fit_objective(t, p.view(), FitCriterion::ols, t.length), expected);
}

TEST(PairFit, ThreadCountDoesNotChangeTheResult) {
  // enough pairs for several threads
  const WeightedTree t = build(random_tree(600, 900, 5));
  const auto d = random_metric(600, 5);
  std::vector<std::size_t> index;
  // About half of the 179,700 pairs.
  const Pairs p = some_pairs(600, d, 0.5, 9, index);
  expect_thread_count_irrelevant(
      [&](FitCriterion c, const FitOptions& o) {
        return fit_edge_lengths_on_pairs(t, p.view(), c, o);
      },
      5);
}

TEST(PairFit, LargeTreesFitTheSameInAnyPairOrderIdTypeOrThreadCount) {
  // enough positions that the pairs are swept tile by tile
  const std::int32_t n = 40000;
  EdgeList e = random_tree(n, 70000, 2);
  const WeightedTree truth = build(e);
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<std::int64_t> pick(0, n - 1);
  Pairs p;
  while (p.i.size() < 400000) {
    const std::int64_t a = pick(rng), b = pick(rng);
    if (a == b) continue;
    p.i.push_back(a);
    p.j.push_back(b);
  }
  // Sized first because tree_pair_distances writes through a raw pointer.
  p.d.resize(p.i.size());
  tree_pair_distances(truth, p.i.data(), p.j.data(), p.i.size(), p.d.data());
  // Done after the distances are taken. The true lengths lie in [1, 2], so 1.5 is a wrong start
  // from which an exact fit exists.
  for (double& w : e.w) w = 1.5;
  const WeightedTree t = build(e);
  Pairs reversed = p;
  // All three arrays are reversed together, so each pair keeps its ends and its distance.
  std::reverse(reversed.i.begin(), reversed.i.end());
  std::reverse(reversed.j.begin(), reversed.j.end());
  std::reverse(reversed.d.begin(), reversed.d.end());
  // Ids are below 40,000 and fit in 32 bits. The narrow view borrows these vectors and shares the
  // distances of p.
  const std::vector<std::int32_t> i32(p.i.begin(), p.i.end()), j32(p.j.begin(), p.j.end());
  const PairSet32 narrow{i32.data(), j32.data(), p.d.data(), p.i.size()};
  for (const FitCriterion c : kBoth) {
    FitOptions o;
    o.max_passes = 30;
    const FitResult one = fit_edge_lengths_on_pairs(t, p.view(), c, o);
    // Demands real progress, so that the equalities below cannot hold merely because no fit moved.
    EXPECT_LT(one.objective, 0.02 * one.initial_objective);
    const FitResult as_int32 = fit_edge_lengths_on_pairs(t, narrow, c, o);
    EXPECT_EQ(one.lengths, as_int32.lengths);
    o.n_threads = 3;
    const FitResult many = fit_edge_lengths_on_pairs(t, p.view(), c, o);
    EXPECT_EQ(one.lengths, many.lengths);
    EXPECT_EQ(one.objective, many.objective);
    const FitResult other_order = fit_edge_lengths_on_pairs(t, reversed.view(), c, o);
    // Another order adds the same terms in another sequence and rounds differently, hence a
    // tolerance where the other runs must match exactly.
    EXPECT_NEAR(other_order.objective, one.objective, 1e-9 * one.initial_objective);
  }
}

TEST(PairFit, Refusals) {
  const WeightedTree t = build(random_tree(5, 7, 1));
  const struct {
    std::int64_t i, j;
    double d;
    const char* text;
  } bad[] = {
      {-1, 2, 1.0, "pair 1: point -1 is out of range for 5 points"},
      {0, 5, 1.0, "pair 1: point 5 is out of range for 5 points"},
      {3, 3, 1.0, "pair 1 joins point 3 to itself"},
      {0, 1, std::nan(""), "distance of pair 1 is NaN: distances must be finite and non-negative"},
      {0, 1, std::numeric_limits<double>::infinity(), "distance of pair 1 is infinite"},
      {0, 1, -0.5, "distance of pair 1 is negative"},
  };
  for (const auto& b : bad) {
    Pairs p;
    // Entry 0 is a valid pair, so the message has to name the second one, which is pair 1 counting
    // from zero.
    p.i = {0, b.i};
    p.j = {1, b.j};
    p.d = {1.0, b.d};
    for (const FitCriterion c : kBoth) {
      EXPECT_THAT([&] { fit_edge_lengths_on_pairs(t, p.view(), c, FitOptions{}); },
                  testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr(b.text)));
      EXPECT_THROW(pair_fit_objective(t, p.view(), c, t.length), std::invalid_argument);
    }
  }
  EXPECT_THAT([&] { fit_edge_lengths_on_pairs(t, Pairs{}.view(), FitCriterion::ols, {}); },
              testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("no pairs to fit")));
  Pairs ok;
  ok.i = {0};
  ok.j = {1};
  ok.d = {1.0};
  // The upper end is excluded, so 1.0 is refused. NaN is listed because it makes both p < 0 and p
  // >= 1 false, and a check written that way would let it through.
  for (const double progress : {-0.1, 1.0, std::nan("")}) {
    FitOptions o;
    o.min_progress = progress;
    EXPECT_THAT([&] { fit_edge_lengths_on_pairs(t, ok.view(), FitCriterion::ols, o); },
                testing::ThrowsMessage<std::invalid_argument>(
                    testing::StrEq("min_progress must be in [0, 1)")));
  }
  FitOptions o;
  o.n_threads = 0;
  EXPECT_THROW(fit_edge_lengths_on_pairs(t, ok.view(), FitCriterion::ols, o),
               std::invalid_argument);
}

TEST(PairFit, SlowProgressStopsTheFitButNotOnExactTreeMetrics) {
  const WeightedTree t = build(random_tree(150, 250, 3));
  const auto noisy = random_metric(150, 3);
  // Distances of the same tree with unit lengths, while t starts from lengths in [1, 2]: the start
  // is wrong but zero is reachable.
  const auto exact = path_lengths(t, std::vector<double>(t.length.size(), 1.0));
  std::vector<std::size_t> index;
  for (const FitCriterion c : kBoth) {
    FitOptions o;
    const Pairs on_noise = some_pairs(150, noisy, 0.3, 4, index);
    const FitResult full = fit_edge_lengths_on_pairs(t, on_noise.view(), c, o);
    // The one option that differs from the full run, so the fewer passes and the equal or higher
    // objective come from it.
    o.min_progress = 0.03;
    const FitResult stopped = fit_edge_lengths_on_pairs(t, on_noise.view(), c, o);
    EXPECT_LT(stopped.passes, full.passes);
    EXPECT_GE(stopped.objective, full.objective);
    EXPECT_LT(stopped.objective, stopped.initial_objective);
    // Same n, keep and seed as on_noise, so the same pairs with exact distances.
    const Pairs on_tree = some_pairs(150, exact, 0.3, 4, index);
    FitOptions tight = many_passes();
    // Keeps the progress threshold but lifts the pass budget and tightens the tolerance, so a
    // premature stop on slow progress would show as an objective above 1e-20 of the start.
    tight.min_progress = o.min_progress;
    const FitResult converged = fit_edge_lengths_on_pairs(t, on_tree.view(), c, tight);
    EXPECT_LE(converged.objective, 1e-20 * converged.initial_objective);
  }
}

}  // namespace
}  // namespace kelvaran
