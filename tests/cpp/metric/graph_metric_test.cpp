/*
 * Checks shortest_path_metric on whole graphs: hand-written cells for small shapes, exact error
 * messages for refused input, and agreement with the cubic Floyd-Warshall oracle on seeded random
 * graphs. Results are flattened to vectors so that a comparison covers every pair at once, with
 * infinity marking pairs no path joins.
 */
#include "metric/graph_metric.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "floyd_warshall.hpp"

namespace kelvaran {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr double inf = std::numeric_limits<double>::infinity();

using testing::floyd_warshall;

// The order is the upper triangle row by row: for four vertices (0,1), (0,2), (0,3), (1,2), (1,3),
// (2,3). Expected lists must follow it.
std::vector<double> cells(const CondensedMatrix& m) {
  return std::vector<double>(m.data(), m.data() + m.cell_count());
}

Graph with_vertices(int n, std::initializer_list<std::pair<int, int>> edges) {
  Graph g;
  // Indexing creates an empty entry, so vertices without edges still count towards the matrix
  // size.
  for (int v = 0; v < n; ++v) g.adjacency[v];
  for (const auto& [u, v] : edges) g.add_edge(u, v);
  return g;
}

struct Case {
  std::string name;
  Graph graph;
  std::vector<double> expected;
};

class KnownMetrics : public ::testing::TestWithParam<Case> {};

TEST_P(KnownMetrics, MatchesExpectedCells) {
  const Case& c = GetParam();
  EXPECT_EQ(cells(shortest_path_metric(c.graph, 0.1)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, KnownMetrics,
    ::testing::Values(
        Case{"empty", Graph{}, {}}, Case{"single", with_vertices(1, {}), {}},
        Case{"edge", with_vertices(2, {{0, 1}}), {1.0}},
        Case{"two_isolated", with_vertices(2, {}), {inf}},
        Case{"path", with_vertices(4, {{0, 1}, {1, 2}, {2, 3}}), {1, 2, 3, 1, 2, 1}},
        Case{"one_edge_of_three", with_vertices(3, {{0, 1}}), {1, inf, inf}},
        Case{"cycle", with_vertices(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}), {1, 2, 1, 1, 2, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(GraphMetric, OneSidedNeighbourEntryStillJoinsThePair) {
  Graph g = with_vertices(3, {{1, 2}});
  g.add_directed_edge(0, 1);  // only 0 lists 1
  EXPECT_EQ(cells(shortest_path_metric(g, 0.1)), (std::vector<double>{1, 2, 1}));
  EXPECT_EQ(cells(shortest_path_metric(g, 0.1)), cells(floyd_warshall(g, 0.1)));
}

TEST(GraphMetric, IdOutsideTheRangeIsRefused) {
  Graph g;
  // The graph holds two vertices, 0 and 5, so n = 2 and id 5 falls outside 0..1.
  g.add_edge(0, 5);
  EXPECT_THAT([&] { shortest_path_metric(g, 0.1); },
              ThrowsMessage<std::invalid_argument>(StrEq("index out of bounds")));
}

// An out-of-range vertex without edges takes part in nothing; the unused index stays apart.
TEST(GraphMetric, IsolatedOutOfRangeVertexIsHarmless) {
  Graph g = with_vertices(2, {{0, 1}});
  // Both halves of edge 0-1 must go: the entry of 1 and the mention of 1 in the list of 0.
  g.adjacency.erase(1);
  g.adjacency[0].clear();
  g.add_edge(0, 2);
  g.adjacency[-4];
  // vertices -4, 0, 2: n = 3, index 1 unused
  EXPECT_EQ(cells(shortest_path_metric(g, 0.1)), (std::vector<double>{inf, 1, inf}));
}

TEST(GraphMetric, TooManyVerticesFailsBeforeAnyWork) {
  Graph g;
  for (int v = 0; v < 32769; ++v) g.adjacency[v];
  // This edge also adds a vertex entry, bringing the total to 32770.
  g.add_edge(0, 999999);  // would be out of range, but the size error comes first
  EXPECT_THAT([&] { shortest_path_metric(g, 0.1); },
              ThrowsMessage<std::length_error>(StrEq("vector too long")));
}

TEST(GraphMetric, MarginOutsideTheExactRangeIsRefused) {
  const Graph g = with_vertices(2, {{0, 1}});
  // Path lengths are whole numbers, so a real improvement is at least 1: going from 3 to 2 passes
  // 3 > 2 + 0.9 but not 3 > 2 + 1.0. NaN needs its own care because every ordered comparison with
  // it is false.
  for (const double margin : {-0.5, 1.0, std::nan("")}) {
    EXPECT_THROW(shortest_path_metric(g, margin), std::invalid_argument) << margin;
  }
}

struct RandomFamily {
  std::string name;
  int n;
  double edge_probability;
  // Number of leading vertices, 0..isolated-1, that get no edges.
  int isolated;
};

class AgreesWithFloydWarshall : public ::testing::TestWithParam<RandomFamily> {};

TEST_P(AgreesWithFloydWarshall, OnRandomGraphs) {
  const RandomFamily& family = GetParam();
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution coin(family.edge_probability);
    Graph g;
    for (int v = 0; v < family.n; ++v) g.adjacency[v];
    // Since v > u >= isolated, no edge can touch the leading vertices.
    for (int u = family.isolated; u < family.n; ++u)
      for (int v = u + 1; v < family.n; ++v)
        if (coin(rng)) g.add_edge(u, v);
    // The oracle keeps margin 0.1 throughout, so this also shows that the result does not depend
    // on the margin within the accepted range.
    for (const double margin : {0.0, 0.1, 0.9}) {
      ASSERT_EQ(cells(shortest_path_metric(g, margin)), cells(floyd_warshall(g, 0.1)))
          << family.name << " seed " << seed << " margin " << margin;
    }
  }
}

// The disconnected family expects about 36 edges (2415 pairs times 0.015), fewer than the 69
// needed to connect 70 vertices, so infinite cells are compared too.
INSTANTIATE_TEST_SUITE_P(Families, AgreesWithFloydWarshall,
                         ::testing::Values(RandomFamily{"sparse", 60, 0.04, 0},
                                           RandomFamily{"dense", 40, 0.5, 0},
                                           RandomFamily{"disconnected", 70, 0.015, 0},
                                           RandomFamily{"isolated", 50, 0.08, 10}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvaran
