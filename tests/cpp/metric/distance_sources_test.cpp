/*
 * Compares distances computed on demand with independently known answers. Graph queries run
 * against a Floyd-Warshall oracle built from the same edges, while coordinate, condensed and
 * square sources are held to small values worked by hand. Malformed adjacency and zero cosine rows
 * must already fail in the constructor.
 */
#include "metric/distance_sources.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "floyd_warshall.hpp"
#include "graph_csr.hpp"

namespace kelvaran {
namespace {

using testing::Csr;
using testing::csr_of;

// Linking each v >= 1 to a random lower vertex builds a spanning tree, so the graph is connected
// and its distances are finite; the extra edges may repeat a pair or join a vertex to itself.
Graph random_graph(std::int32_t n, int extra, unsigned seed) {
  std::mt19937 rng(seed);
  Graph g;
  for (std::int32_t v = 1; v < n; ++v) g.add_edge(v, static_cast<std::int32_t>(rng() % v));
  for (int k = 0; k < extra; ++k) {
    g.add_edge(static_cast<std::int32_t>(rng() % n), static_cast<std::int32_t>(rng() % n));
  }
  return g;
}

// Distances asked in a random order, so that searches are resumed, evicted and restarted,
// match the all-pairs oracle.
TEST(GraphSource, MatchesAllPairsShortestPathsInAnyOrder) {
  const std::int32_t n = 60;
  const Graph g = random_graph(n, 30, 5);
  const Csr c = csr_of(g, n);
  const CondensedMatrix oracle = testing::floyd_warshall(g, 0.1);
  GraphSource source(n, c.offsets.data(), c.targets.data(), c.targets.size());
  std::mt19937 rng(9);
  for (int k = 0; k < 5000; ++k) {
    const auto i = static_cast<std::int32_t>(rng() % n);
    const auto j = static_cast<std::int32_t>(rng() % n);
    if (i == j) continue;
    ASSERT_EQ(source.distance(i, j), oracle.get(i, j)) << i << "," << j;
  }
  // More searches than slots means some slot was reused, so eviction really took place.
  EXPECT_GT(source.searches(), GraphSource::slot_count);
}

TEST(GraphSource, StopsAtTheVertexAskedForAndGivesInfinityAcrossComponents) {
  // A path 0-1-...-99 and an isolated edge 100-101.
  Graph g;
  for (std::int32_t v = 0; v + 1 < 100; ++v) g.add_edge(v, v + 1);
  g.add_edge(100, 101);
  const Csr c = csr_of(g, 102);
  GraphSource source(102, c.offsets.data(), c.targets.data(), c.targets.size());
  EXPECT_EQ(source.distance(0, 2), 2.0);
  EXPECT_EQ(source.visited(), 2u);
  EXPECT_EQ(source.distance(0, 5), 5.0);
  EXPECT_EQ(source.searches(), 1u);
  // The first query visited 1 and 2; the same search then continues through 3, 4 and 5, raising
  // the count from 2 to 5.
  EXPECT_EQ(source.visited(), 5u);
  EXPECT_TRUE(std::isinf(source.distance(100, 0)));
}

TEST(GraphSource, RefusesMalformedAdjacency) {
  const std::vector<std::int64_t> offsets = {0, 1, 2};
  const std::vector<std::int32_t> bad = {1, 2};
  // Vertex 1 lists neighbour 2, outside 0..1.
  EXPECT_THROW(GraphSource(2, offsets.data(), bad.data(), bad.size()), std::invalid_argument);
  // The stated length 3 disagrees with the final offset, 2.
  EXPECT_THROW(GraphSource(2, offsets.data(), bad.data(), 3), std::invalid_argument);
}

struct MetricCase {
  PointMetric metric;
  double expected;  // between (1, 2, 2) and (3, 0, 1)
};

class CoordinateMetrics : public ::testing::TestWithParam<MetricCase> {};

TEST_P(CoordinateMetrics, GiveTheTextbookValue) {
  const std::vector<double> x = {1, 2, 2, 3, 0, 1};
  CoordinateSource source(x.data(), 2, 3, GetParam().metric);
  EXPECT_DOUBLE_EQ(source.distance(0, 1), GetParam().expected);
  EXPECT_DOUBLE_EQ(source.distance(1, 0), GetParam().expected);
}

// The coordinate differences are 2, 2 and 1, giving sqrt(9) = 3 and 2 + 2 + 1 = 5. For cosine the
// dot product is 3 + 0 + 2 = 5 and the norms are 3 and sqrt(10).
INSTANTIATE_TEST_SUITE_P(All, CoordinateMetrics,
                         ::testing::Values(MetricCase{PointMetric::euclidean, 3.0},
                                           MetricCase{PointMetric::manhattan, 5.0},
                                           MetricCase{PointMetric::cosine,
                                                      1.0 - 5.0 / (3.0 * std::sqrt(10.0))}));

TEST(CoordinateSource, RefusesAZeroRowForCosine) {
  const std::vector<double> x = {1, 2, 0, 0};
  EXPECT_THROW(CoordinateSource(x.data(), 2, 2, PointMetric::cosine), std::invalid_argument);
}

TEST(DistanceSources, CondensedAndSquareReadTheUpperTriangleInPlace) {
  const std::vector<double> condensed = {1, 2, 3};
  // The 9s below the diagonal contradict the upper triangle, so reading a lower cell would change
  // the output.
  const std::vector<double> square = {0, 1, 2, 9, 0, 3, 9, 9, 0};
  CondensedSource a(condensed.data(), 3);
  SquareSource b(square.data(), 3);
  std::vector<double> out(3);
  condensed_distances(b, out.data());
  EXPECT_EQ(out, condensed);
  std::vector<double> row(3);
  distances_from(a, 2, row.data());
  // Cells (2,0) and (2,1) come from the stored pairs (0,2) and (1,2); the vertex itself gets 0.
  EXPECT_EQ(row, (std::vector<double>{2, 3, 0}));
}

}  // namespace
}  // namespace kelvaran
