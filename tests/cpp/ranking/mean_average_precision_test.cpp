/*
 * Compares tree_mean_average_precision with a slow reference that ranks points by their path
 * lengths in a tree. random_fixture builds a tree and a neighbour graph in two forms: compressed
 * rows for the scorer and sets for the reference. all_lengths feeds literal_row, whose values
 * averaged over the points with neighbours give the expected mean. Further tests cover thread
 * counts, sampled rows, refused input and a throwing callback.
 */
#include "ranking/mean_average_precision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace kelvaran {
namespace {

// `offset` and `target` hold the graph as the scorer gets it, with repeats and self-loops; `near`
// holds the same rows as sets without the point itself.
struct Fixture {
  WeightedTree tree;
  std::vector<std::int64_t> offset;
  std::vector<std::int32_t> target;
  std::vector<std::set<std::int32_t>> near;
};

// A random tree over `points` points and `extra` other vertices (lengths from {0, 1, 2, 0.5},
// so that ties happen), and a random graph over the points.
Fixture random_fixture(std::int32_t points, std::int32_t extra, std::mt19937& rng) {
  const std::int32_t vertices = points + extra;
  std::vector<std::int32_t> order(static_cast<std::size_t>(vertices));
  for (std::int32_t v = 0; v < vertices; ++v) order[static_cast<std::size_t>(v)] = v;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::int64_t> u, v;
  std::vector<double> w;
  const double lengths[] = {0.0, 1.0, 2.0, 0.5};
  // Each vertex joins one placed before it, which gives vertices - 1 edges, no cycle and a
  // connected tree. The shuffled order lets a point be an inner vertex as well as a leaf.
  for (std::int32_t k = 1; k < vertices; ++k) {
    u.push_back(order[static_cast<std::size_t>(
        std::uniform_int_distribution<std::int32_t>(0, k - 1)(rng))]);
    v.push_back(order[static_cast<std::size_t>(k)]);
    w.push_back(lengths[std::uniform_int_distribution<int>(0, 3)(rng)]);
  }
  Fixture f;
  f.tree = make_weighted_tree(points, u.data(), v.data(), w.data(), w.size());
  f.near.resize(static_cast<std::size_t>(points));
  std::uniform_int_distribution<std::int32_t> point(0, points - 1);
  // Both directions are inserted, so the graph is symmetric. A point that is never drawn keeps an
  // empty row.
  for (int e = 0; e < 2 * points; ++e) {
    const std::int32_t a = point(rng);
    const std::int32_t b = point(rng);
    f.near[static_cast<std::size_t>(a)].insert(b);
    f.near[static_cast<std::size_t>(b)].insert(a);
  }
  f.offset.push_back(0);
  for (const auto& row : f.near) {
    for (const std::int32_t t : row) {
      f.target.push_back(t);
      if (t % 3 == 0) f.target.push_back(t);  // repeats are ignored
    }
    f.offset.push_back(static_cast<std::int64_t>(f.target.size()));
  }
  // Self-loops leave the sets only now, after `target` was filled, so the scorer still receives
  // them and must skip them to agree with the reference.
  for (std::size_t a = 0; a < f.near.size(); ++a) f.near[a].erase(static_cast<std::int32_t>(a));
  return f;
}

// Path lengths between all vertex pairs by one walk per vertex.
std::vector<std::vector<double>> all_lengths(const WeightedTree& t) {
  const auto n = static_cast<std::size_t>(t.vertex_count());
  // -1 marks a vertex not yet reached. It cannot be 0, which is a real distance here because
  // zero-length edges occur.
  std::vector<std::vector<double>> d(n, std::vector<double>(n, -1));
  for (std::size_t s = 0; s < n; ++s) {
    d[s][s] = 0;
    std::vector<std::size_t> stack{s};
    while (!stack.empty()) {
      const std::size_t x = stack.back();
      stack.pop_back();
      for (std::size_t e = t.offset[x]; e < t.offset[x + 1]; ++e) {
        const auto y = static_cast<std::size_t>(t.neighbour[e]);
        if (d[s][y] < 0) {
          d[s][y] = d[s][x] + t.length[static_cast<std::size_t>(t.edge_of[e])];
          stack.push_back(y);
        }
      }
    }
  }
  return d;
}

// The definition, literally.
double literal_row(const Fixture& f, const std::vector<std::vector<double>>& d, std::size_t u) {
  const auto& near = f.near[u];
  double sum = 0;
  for (const std::int32_t v : near) {
    double ranked = 0, hits = 0;
    for (std::int32_t w = 0; w < f.tree.n_points; ++w) {
      if (static_cast<std::size_t>(w) == u) continue;
      // Ties count as ranked, v itself included, so `ranked` is at least 1. With distances 1, 1, 2
      // and neighbours at one of the 1s and at 2, the terms are 1/2 and 2/3, and the row scores
      // 7/12.
      if (d[u][static_cast<std::size_t>(w)] <= d[u][static_cast<std::size_t>(v)]) {
        ++ranked;
        if (near.count(w)) ++hits;
      }
    }
    sum += hits / ranked;
  }
  // An empty row would divide 0 by 0; callers skip such rows.
  return sum / static_cast<double>(near.size());
}

TEST(TreeMeanAveragePrecision, MatchesTheDefinition) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 6; ++trial) {
    const Fixture f = random_fixture(30, trial * 7, rng);
    const auto d = all_lengths(f.tree);
    double sum = 0;
    std::size_t rows = 0;
    for (std::size_t u = 0; u < f.near.size(); ++u) {
      if (f.near[u].empty()) continue;
      sum += literal_row(f, d, u);
      ++rows;
    }
    // Sample size 0 scores every eligible row, hence a standard error of exactly 0.
    const MapScore s = tree_mean_average_precision(f.tree, f.offset, f.target, 0, 0, 1);
    EXPECT_NEAR(s.mean, sum / static_cast<double>(rows), 1e-12);
    EXPECT_EQ(s.rows, rows);
    EXPECT_EQ(s.eligible, rows);
    EXPECT_EQ(s.standard_error, 0.0);
  }
}

TEST(TreeMeanAveragePrecision, SameOnAnyThreadCount) {
  std::mt19937 rng(4);
  const Fixture f = random_fixture(700, 300, rng);
  for (const std::size_t sample : {std::size_t{0}, std::size_t{333}}) {
    const MapScore one = tree_mean_average_precision(f.tree, f.offset, f.target, sample, 9, 1);
    for (const unsigned threads : {2u, 3u, 8u}) {
      const MapScore many =
          tree_mean_average_precision(f.tree, f.offset, f.target, sample, 9, threads);
      // Exact equality: the sum must not depend on how rows are split among threads.
      EXPECT_EQ(many.mean, one.mean);
      EXPECT_EQ(many.standard_error, one.standard_error);
    }
  }
}

TEST(TreeMeanAveragePrecision, SampledRowsAreTheirOwnMeanWithAStandardError) {
  std::mt19937 rng(8);
  const Fixture f = random_fixture(400, 100, rng);
  const auto d = all_lengths(f.tree);
  std::vector<double> rows;
  for (std::size_t u = 0; u < f.near.size(); ++u) {
    if (!f.near[u].empty()) rows.push_back(literal_row(f, d, u));
  }
  const MapScore full = tree_mean_average_precision(f.tree, f.offset, f.target, 0, 0, 2);
  // A sample as large as the number of eligible rows must equal the full run exactly.
  const MapScore all = tree_mean_average_precision(f.tree, f.offset, f.target, rows.size(), 0, 2);
  EXPECT_EQ(all.mean, full.mean);
  EXPECT_EQ(all.standard_error, 0.0);
  // Over many seeds, the sampled means scatter around the full mean by about their error.
  double spread = 0, error = 0;
  const int seeds = 200;
  for (int seed = 0; seed < seeds; ++seed) {
    const MapScore s = tree_mean_average_precision(f.tree, f.offset, f.target, 50,
                                                   static_cast<std::uint32_t>(seed), 2);
    EXPECT_EQ(s.rows, 50u);
    // Squared deviations and squared errors are summed over the seeds; the root of their ratio is
    // near 1 when the reported error has the right size.
    spread += (s.mean - full.mean) * (s.mean - full.mean);
    error += s.standard_error * s.standard_error;
  }
  const double ratio = std::sqrt(spread / error);
  EXPECT_GT(ratio, 0.8);
  EXPECT_LT(ratio, 1.25);
  // One row gives no estimate of spread, so the error is NaN.
  const MapScore one = tree_mean_average_precision(f.tree, f.offset, f.target, 1, 0, 1);
  EXPECT_TRUE(std::isnan(one.standard_error));
}

TEST(TreeMeanAveragePrecision, RefusesBadInput) {
  std::mt19937 rng(2);
  const Fixture f = random_fixture(20, 5, rng);
  std::vector<std::int32_t> bad = f.target;
  // The points are 0 to 19. Vertex 20 exists in the tree but is not a point.
  bad[0] = 20;
  EXPECT_THROW(tree_mean_average_precision(f.tree, f.offset, bad, 0, 0, 1), std::invalid_argument);
  std::vector<std::int64_t> short_offsets(f.offset.begin(), f.offset.end() - 1);
  EXPECT_THROW(tree_mean_average_precision(f.tree, short_offsets, f.target, 0, 0, 1),
               std::invalid_argument);
  EXPECT_THROW(tree_mean_average_precision(f.tree, f.offset, f.target, 0, 0, 0),
               std::invalid_argument);
  // Offsets of 20 empty rows: with no eligible row there is no mean to return.
  const std::vector<std::int64_t> lonely(21, 0);
  EXPECT_THROW(tree_mean_average_precision(f.tree, lonely, {}, 0, 0, 1), std::invalid_argument);
}

TEST(TreeMeanAveragePrecision, InterruptionStopsIt) {
  std::mt19937 rng(6);
  const Fixture f = random_fixture(500, 0, rng);
  EXPECT_THROW(tree_mean_average_precision(f.tree, f.offset, f.target, 0, 0, 4,
                                           [] { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace kelvaran
