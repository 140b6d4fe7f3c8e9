/*
 * Compares path lengths and distortion figures of weighted trees with slow, independent
 * calculations. RandomTree builds a tree together with its full distance matrix, and condensed
 * cuts that matrix down to the flat point-pair layout that tree_point_distances fills and
 * tree_distortion reads. The distortion test recomputes the averages and maxima in a plain loop.
 * The pair test instead walks from one end of each pair, because its trees have thousands of
 * vertices, too many for a cubic matrix.
 */
#include "metric/tree_distances.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace kelvaran {
namespace {

// A random tree over n points and n/2 other vertices, with lengths in [0, 2) (some zero),
// and its all-pairs path lengths by Floyd-Warshall as the oracle.
struct RandomTree {
  WeightedTree tree;
  std::vector<std::vector<double>> oracle;

  // Each vertex after the first in the shuffled order is tied to an earlier one, which gives v - 1
  // edges, no cycle and one connected tree. The shuffle lets a point be an inner vertex and an
  // extra vertex be a leaf.
  RandomTree(std::int32_t n, unsigned seed) {
    std::mt19937 rng(seed);
    const std::int32_t v = n + n / 2;
    std::vector<std::int64_t> order(static_cast<std::size_t>(v));
    // Extra vertices get ids with a gap after the points, such as 1003 for n = 3, so an input id
    // is not a vertex index. The oracle below therefore takes its indices from tree.edge_u and
    // tree.edge_v, not from eu and ev.
    for (std::int32_t i = 0; i < v; ++i) order[static_cast<std::size_t>(i)] = i < n ? i : 1000 + i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::int64_t> eu, ev;
    std::vector<double> len;
    for (std::size_t k = 1; k < order.size(); ++k) {
      eu.push_back(order[std::uniform_int_distribution<std::size_t>(0, k - 1)(rng)]);
      ev.push_back(order[k]);
      len.push_back(k % 7 == 0 ? 0.0 : std::uniform_real_distribution<double>(0.0, 2.0)(rng));
    }
    tree = make_weighted_tree(n, eu.data(), ev.data(), len.data(), len.size());
    const auto vs = static_cast<std::size_t>(tree.vertex_count());
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity marks pairs with no known path yet; a sum with it stays infinite and cannot win the
    // min below.
    oracle.assign(vs, std::vector<double>(vs, inf));
    for (std::size_t i = 0; i < vs; ++i) oracle[i][i] = 0.0;
    for (std::size_t k = 0; k < tree.edge_count(); ++k) {
      const auto a = static_cast<std::size_t>(tree.edge_u[k]);
      const auto b = static_cast<std::size_t>(tree.edge_v[k]);
      oracle[a][b] = oracle[b][a] = tree.length[k];
    }
    // The intermediate vertex c has to be the outermost loop: each round relies on paths through
    // all earlier c being final. The work is cubic, 27 million steps for the 300 vertices of n =
    // 200.
    for (std::size_t c = 0; c < vs; ++c)
      for (std::size_t i = 0; i < vs; ++i)
        for (std::size_t j = 0; j < vs; ++j)
          oracle[i][j] = std::min(oracle[i][j], oracle[i][c] + oracle[c][j]);
  }
};

// Keeps the upper triangle of the first n rows, row by row: n = 3 gives (0,1), (0,2), (1,2). The
// matrix may be larger; this relies on the points being vertices 0 to n - 1.
std::vector<double> condensed(const std::vector<std::vector<double>>& full, std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) out.push_back(full[i][j]);
  return out;
}

TEST(TreePointDistances, MatchFloydWarshallForAnyThreadCount) {
  for (const std::int32_t n : {2, 3, 17, 60}) {
    const RandomTree t(n, static_cast<unsigned>(n));
    const std::vector<double> expected = condensed(t.oracle, static_cast<std::size_t>(n));
    for (const int threads : {1, 3, 8}) {
      // No path length is negative, so a cell left unwritten keeps -1 and fails the comparison.
      std::vector<double> out(expected.size(), -1.0);
      tree_point_distances(t.tree, out.data(), threads);
      for (std::size_t k = 0; k < out.size(); ++k) {
        ASSERT_NEAR(out[k], expected[k], 1e-12) << "n " << n << ", cell " << k;
      }
    }
  }
}

TEST(TreeDistortion, MatchesABruteForceSummaryAndIgnoresThreadCount) {
  const std::int32_t n = 70;
  const RandomTree t(n, 5);
  std::mt19937 rng(9);
  std::vector<double> metric = condensed(t.oracle, n);
  // The noise can push a short distance below zero, so it is cut at 0 to keep the metric valid.
  for (double& d : metric) d = std::max(0.0, d + std::normal_distribution<double>(0.0, 0.3)(rng));
  // Cells 3 and 10 are the pairs (0, 4) and (0, 11). A zero distance counts towards the absolute
  // figures but has no relative error; a NaN counts towards neither.
  metric[3] = 0.0;
  metric[10] = std::nan("");
  const std::vector<double> tree_d = condensed(t.oracle, n);
  double rel = 0, rel_max = 0, abs_sum = 0, abs_max = 0;
  std::size_t positive = 0, counted = 0;
  for (std::size_t k = 0; k < metric.size(); ++k) {
    if (std::isnan(metric[k])) continue;
    const double e = std::abs(tree_d[k] - metric[k]);
    abs_sum += e;
    abs_max = std::max(abs_max, e);
    ++counted;
    if (metric[k] > 0) {
      rel += e / metric[k];
      rel_max = std::max(rel_max, e / metric[k]);
      ++positive;
    }
  }
  const DistortionSummary one = tree_distortion(t.tree, metric.data(), 1);
  // The two averages have different divisors: relative error is taken over the positive distances,
  // l1 over all that are not NaN.
  EXPECT_NEAR(one.average, rel / static_cast<double>(positive), 1e-12);
  EXPECT_NEAR(one.maximum, rel_max, 1e-12);
  EXPECT_NEAR(one.l1, abs_sum / static_cast<double>(counted), 1e-12);
  EXPECT_NEAR(one.linf, abs_max, 1e-12);
  for (const int threads : {2, 5, 16}) {
    const DistortionSummary many = tree_distortion(t.tree, metric.data(), threads);
    // Comparing bytes is stricter than a tolerance: a sum whose rounding depended on how the
    // threads share the pairs would fail here.
    EXPECT_EQ(std::memcmp(&one, &many, sizeof one), 0) << threads << " threads";
  }
}

TEST(TreeDistortion, AllZeroDistancesHaveNoRelativeDistortion) {
  const RandomTree t(5, 2);
  const std::vector<double> zeros(10, 0.0);
  const DistortionSummary s = tree_distortion(t.tree, zeros.data(), 1);
  EXPECT_TRUE(std::isnan(s.average));
  EXPECT_TRUE(std::isnan(s.maximum));
  // This also rules out NaN, since a comparison with NaN is false: the absolute figures stay
  // defined without any positive distance.
  EXPECT_GE(s.l1, 0.0);
}

TEST(TreeDistortion, AnInterruptionStopsEveryThreadAndPassesOn) {
  const RandomTree t(200, 4);
  const std::vector<double> metric = condensed(t.oracle, 200);
  int calls = 0;
  // The counter is a plain int, so the checks must not run concurrently. Its final value of 3
  // shows that nothing calls the check again once it has thrown.
  const InterruptCheck stop_at_third = [&] {
    if (++calls == 3) throw std::runtime_error("interrupted");
  };
  EXPECT_THROW(tree_distortion(t.tree, metric.data(), 4, stop_at_third), std::runtime_error);
  EXPECT_EQ(calls, 3);
}

// Pair lengths against walks from one end, on a random tree and on shapes whose depth grows
// with their size: a caterpillar (a spine with a point hung from each vertex) and a broom (a
// long handle ending in a star), where every climb crosses long and short paths.
TEST(TreePairDistances, MatchWalksFromOneEndOnShallowAndDeepTrees) {
  // Points are 0 to n - 1 and spine vertices start at n. With broom set, the spine has n / 2
  // vertices, only point 0 hangs at its start and the other points hang from its far end. For n =
  // 3000 that makes 1499 + 1 + 2999 = 4499 edges on 4500 vertices.
  const auto caterpillar = [](std::int32_t n, bool broom) {
    std::vector<std::int64_t> eu, ev;
    std::vector<double> len;
    const std::int32_t spine = broom ? n / 2 : n;
    for (std::int32_t k = 0; k < spine; ++k) {
      if (k > 0) {
        eu.push_back(n + k - 1);
        ev.push_back(n + k);
        len.push_back(0.25 + (k % 5) * 0.5);
      }
      if (!broom || k == 0) {
        eu.push_back(n + k);
        ev.push_back(k);
        len.push_back(1.0 + (k % 3));
      }
    }
    // For a caterpillar p starts at n, so this loop does nothing. In the broom every fourth point
    // gets a zero length.
    for (std::int32_t p = broom ? 1 : n; p < n; ++p) {
      eu.push_back(n + spine - 1);
      ev.push_back(p);
      len.push_back(0.5 * (p % 4));
    }
    return make_weighted_tree(n, eu.data(), ev.data(), len.data(), len.size());
  };
  const std::vector<std::pair<const char*, WeightedTree>> shapes = {
      {"random", RandomTree(40, 3).tree},
      {"caterpillar", caterpillar(3000, false)},
      {"broom", caterpillar(3000, true)}};
  for (const auto& [name, tree] : shapes) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int64_t> point(0, tree.n_points - 1);
    std::vector<std::int64_t> u(500), v(500);
    for (std::size_t k = 0; k < u.size(); ++k) {
      // Both ends are drawn independently, so a pair may name the same point twice and must then
      // have length 0.
      u[k] = point(rng);
      v[k] = point(rng);
    }
    std::vector<double> out(u.size());
    tree_pair_distances(tree, u.data(), v.data(), u.size(), out.data());
    for (std::size_t k = 0; k < u.size(); ++k) {
      const std::vector<double> from = path_lengths_from(tree, static_cast<std::int32_t>(u[k]));
      // The tolerance grows with the length, as a caterpillar path can add up thousands of edges
      // and their rounding.
      EXPECT_NEAR(out[k], from[static_cast<std::size_t>(v[k])], 1e-9 * (1.0 + out[k]))
          << name << ": " << u[k] << "-" << v[k];
    }
  }
}

}  // namespace
}  // namespace kelvaran
