/*
 * Checks the edits of Graph by comparing its adjacency map with lists written out by hand, then
 * running invariant_fault over the whole graph. Small graphs are built through add_edge, so every
 * test relies on that edit too. The last test drives long random sequences of the same edits and
 * relies on the invariants alone.
 */
#include "core/graph.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "graph_edits.hpp"

namespace kelvaran {
namespace {

Graph from_edges(std::initializer_list<std::pair<int, int>> edges) {
  Graph g;
  for (const auto& [u, v] : edges) g.add_edge(u, v);
  return g;
}

// ASSERT_EQ needs a void function and returns only from this one, so a caller that must stop on a
// failure has to test HasFatalFailure itself.
void expect_invariants(const Graph& g) { ASSERT_EQ(testing::invariant_fault(g), ""); }

TEST(Graph, AddEdgeKeepsListsSortedAndUnique) {
  Graph g = from_edges({{5, 3}, {5, 1}, {5, 2}, {1, 2}, {1, 2}});
  EXPECT_EQ(g.adjacency.at(5), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(g.adjacency.at(1), (std::vector<int>{2, 5}));
  EXPECT_EQ(g.adjacency.at(2), (std::vector<int>{1, 5}));
  expect_invariants(g);
}

TEST(Graph, SelfLoopChangesNothing) {
  Graph g;
  g.add_edge(4, 4);
  EXPECT_TRUE(g.adjacency.empty());
}

// The extreme ids would expose an ordering done by subtraction, which overflows for them.
TEST(Graph, NegativeIdsComeFirst) {
  const int lo = std::numeric_limits<int>::min();
  const int hi = std::numeric_limits<int>::max();
  Graph g = from_edges({{0, -3}, {0, hi}, {0, lo}, {-3, 7}});
  EXPECT_EQ(g.adjacency.at(0), (std::vector<int>{lo, -3, hi}));
  EXPECT_EQ(g.adjacency.begin()->first, lo);
  expect_invariants(g);
}

// Removing an edge never adds or drops a vertex: 1 and 2 stay with empty lists, and the absent 9
// is not created.
TEST(Graph, RemoveEdgeCreatesNothingAndKeepsEndpoints) {
  Graph g;
  g.remove_edge(1, 2);
  EXPECT_TRUE(g.adjacency.empty());
  g.add_edge(1, 2);
  g.remove_edge(2, 1);
  EXPECT_EQ(g.adjacency.size(), 2u);
  EXPECT_TRUE(g.adjacency.at(1).empty());
  EXPECT_TRUE(g.adjacency.at(2).empty());
  g.remove_edge(1, 9);
  EXPECT_EQ(g.adjacency.size(), 2u);
}

TEST(Graph, RemoveVertexDropsItsEdges) {
  Graph g = from_edges({{1, 2}, {2, 3}, {1, 3}});
  g.remove_vertex(7);
  EXPECT_EQ(g.adjacency.size(), 3u);
  g.remove_vertex(2);
  EXPECT_EQ(g.adjacency.count(2), 0u);
  EXPECT_EQ(g.adjacency.at(1), (std::vector<int>{3}));
  EXPECT_EQ(g.adjacency.at(3), (std::vector<int>{1}));
  expect_invariants(g);
}

// Vertex 1 takes over the neighbours {1, 3, 4} of 2. It must skip itself, or it would gain a
// self-loop, and 3, which it already has, must not appear twice.
TEST(Graph, RetractMergesNeighboursOnce) {
  Graph g = from_edges({{1, 2}, {2, 3}, {2, 4}, {1, 3}});
  g.retract(1, 2);
  EXPECT_EQ(g.adjacency.count(2), 0u);
  EXPECT_EQ(g.adjacency.at(1), (std::vector<int>{3, 4}));
  EXPECT_EQ(g.adjacency.at(3), (std::vector<int>{1}));
  EXPECT_EQ(g.adjacency.at(4), (std::vector<int>{1}));
  expect_invariants(g);
}

TEST(Graph, RetractIntoMissingVertexRenames) {
  Graph g = from_edges({{2, 3}, {2, 4}});
  g.retract(7, 2);
  EXPECT_EQ(g.adjacency.count(2), 0u);
  EXPECT_EQ(g.adjacency.at(7), (std::vector<int>{3, 4}));
  EXPECT_EQ(g.adjacency.at(3), (std::vector<int>{7}));
  EXPECT_EQ(g.adjacency.at(4), (std::vector<int>{7}));
  expect_invariants(g);
}

TEST(Graph, RetractOfAbsentIsolatedOrSameVertexChangesNothing) {
  Graph g = from_edges({{1, 2}, {2, 3}});
  // Adding an edge and removing it again leaves 9 and 10 as vertices without neighbours;
  // retracting 9 must then keep it.
  g.add_edge(9, 10);
  g.remove_edge(9, 10);
  const AdjacencyMap before = g.adjacency;
  g.retract(1, 42);
  g.retract(1, 9);
  g.retract(2, 2);
  EXPECT_EQ(g.adjacency, before);
}

TEST(Graph, AdjListIsADeepCopy) {
  Graph g = from_edges({{0, 1}});
  g.add_edge(5, 6);
  g.remove_edge(5, 6);
  AdjacencyMap copy = g.adj_list();
  EXPECT_EQ(copy, g.adjacency);
  copy[0].push_back(9);
  EXPECT_EQ(g.adjacency.at(0), (std::vector<int>{1}));
  EXPECT_TRUE(copy.at(5).empty());
}

TEST(Graph, RandomOperationsKeepInvariants) {
  std::mt19937 rng(7);
  // Sixteen ids keep the graph small, so edits often meet existing edges, absent vertices and u ==
  // v. The standard does not fix the distribution's algorithm, so the sequence may differ between
  // standard libraries.
  std::uniform_int_distribution<int> id(-3, 12);
  std::uniform_int_distribution<int> op(0, 3);
  Graph g;
  for (int step = 0; step < 5000; ++step) {
    const int u = id(rng);
    const int v = id(rng);
    testing::apply_edit(g, static_cast<unsigned>(op(rng)), u, v);
    expect_invariants(g);
    if (HasFatalFailure()) FAIL() << "after step " << step;
  }
}

}  // namespace
}  // namespace kelvaran
