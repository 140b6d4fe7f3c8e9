/*
 * Tests spanning_tree, sweep_centre and central_vertex against small graphs worked by hand and
 * against slow references on random ones. Graphs are written as edge lists, and compressed turns a
 * list into the two-ended rows that the functions take. The trees that come back are checked for
 * shape by spans, compared by edge_set, and measured from the root by tree_lengths against the
 * Bellman-Ford distances of graph_lengths. The random graphs start from random_tree, so they are
 * connected whatever edges are added.
 */
#include "spanning/spanning_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvaran {
namespace {

// Serves both as the distance of a vertex not yet reached and as the lambda that asks for the
// shortest-path tree.
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Edge {
  std::int32_t u, v;
  double w;
};

// Lists every edge from both ends, the way the package passes graphs.
CompressedGraph compressed(std::int32_t n, const std::vector<Edge>& edges, bool weighted) {
  std::vector<std::vector<std::pair<std::int32_t, double>>> adj(static_cast<std::size_t>(n));
  for (const Edge& e : edges) {
    // A self-loop puts two entries in its own vertex's row, since both ends are the same.
    adj[static_cast<std::size_t>(e.u)].emplace_back(e.v, e.w);
    adj[static_cast<std::size_t>(e.v)].emplace_back(e.u, e.w);
  }
  CompressedGraph g;
  g.n = n;
  g.offset.push_back(0);
  for (const auto& row : adj) {
    for (const auto& [t, w] : row) {
      g.target.push_back(t);
      // For an unweighted graph `weight` stays empty; lengths then count as 1.
      if (weighted) g.weight.push_back(w);
    }
    g.offset.push_back(static_cast<std::int64_t>(g.target.size()));
  }
  return g;
}

std::set<std::pair<std::int64_t, std::int64_t>> edge_set(const SpanningTree& t) {
  std::set<std::pair<std::int64_t, std::int64_t>> out;
  for (std::size_t k = 0; k < t.length.size(); ++k) out.emplace(t.pairs[2 * k], t.pairs[2 * k + 1]);
  return out;
}

// Is `t` a spanning tree of n vertices: n - 1 edges, no cycle, ascending pairs?
bool spans(const SpanningTree& t, std::int32_t n) {
  if (t.length.size() + 1 != static_cast<std::size_t>(n)) return false;
  // A union-find without ranks: `up` leads to a root that names the component. n - 1 edges that
  // each join two different components leave just one, so no separate check for connectedness is
  // needed.
  std::vector<std::int32_t> up(static_cast<std::size_t>(n));
  for (std::int32_t v = 0; v < n; ++v) up[static_cast<std::size_t>(v)] = v;
  const auto find = [&](std::int64_t v) {
    while (up[static_cast<std::size_t>(v)] != v) v = up[static_cast<std::size_t>(v)];
    return v;
  };
  for (std::size_t k = 0; k < t.length.size(); ++k) {
    if (t.pairs[2 * k] >= t.pairs[2 * k + 1]) return false;
    const auto a = find(t.pairs[2 * k]);
    const auto b = find(t.pairs[2 * k + 1]);
    if (a == b) return false;
    up[static_cast<std::size_t>(a)] = static_cast<std::int32_t>(b);
  }
  return true;
}

// Path lengths from `root` over the tree's edges.
std::vector<double> tree_lengths(const SpanningTree& t, std::int32_t n, std::int32_t root) {
  std::vector<std::vector<std::pair<std::int64_t, double>>> adj(static_cast<std::size_t>(n));
  for (std::size_t k = 0; k < t.length.size(); ++k) {
    adj[static_cast<std::size_t>(t.pairs[2 * k])].emplace_back(t.pairs[2 * k + 1], t.length[k]);
    adj[static_cast<std::size_t>(t.pairs[2 * k + 1])].emplace_back(t.pairs[2 * k], t.length[k]);
  }
  std::vector<double> d(static_cast<std::size_t>(n), kInf);
  d[static_cast<std::size_t>(root)] = 0;
  std::vector<std::int64_t> stack{root};
  while (!stack.empty()) {
    const auto x = static_cast<std::size_t>(stack.back());
    stack.pop_back();
    for (const auto& [y, w] : adj[x]) {
      // An infinite entry means not visited, which keeps the walk from going back to the vertex it
      // came from. Vertices the tree does not reach stay infinite.
      if (std::isinf(d[static_cast<std::size_t>(y)])) {
        d[static_cast<std::size_t>(y)] = d[x] + w;
        stack.push_back(y);
      }
    }
  }
  return d;
}

std::vector<double> graph_lengths(std::int32_t n, const std::vector<Edge>& edges,
                                  std::int32_t root) {
  std::vector<double> d(static_cast<std::size_t>(n), kInf);
  d[static_cast<std::size_t>(root)] = 0;
  // Bellman-Ford: slow and obviously right.
  for (std::int32_t pass = 0; pass < n; ++pass) {
    for (const Edge& e : edges) {
      auto& du = d[static_cast<std::size_t>(e.u)];
      auto& dv = d[static_cast<std::size_t>(e.v)];
      du = std::min(du, dv + e.w);
      dv = std::min(dv, du + e.w);
    }
  }
  return d;
}

std::vector<Edge> random_tree(std::int32_t n, std::mt19937& rng, bool weighted) {
  std::vector<Edge> edges;
  std::uniform_real_distribution<double> length(0.5, 3.0);
  // Vertex v joins a lower one, so the graph is connected, has no cycle and lists each pair in
  // ascending order.
  for (std::int32_t v = 1; v < n; ++v) {
    edges.push_back({std::uniform_int_distribution<std::int32_t>(0, v - 1)(rng), v,
                     weighted ? length(rng) : 1.0});
  }
  return edges;
}

// A tree has no other spanning tree, so lambda must not change the result.
TEST(SpanningTree, OfATreeIsTheTreeItself) {
  std::mt19937 rng(5);
  for (const bool weighted : {false, true}) {
    for (const double lambda : {0.0, 0.1, 1.0, kInf}) {
      const std::vector<Edge> edges = random_tree(40, rng, weighted);
      const SpanningTree t = spanning_tree(compressed(40, edges, weighted), 3, lambda);
      std::set<std::pair<std::int64_t, std::int64_t>> expected;
      std::map<std::pair<std::int64_t, std::int64_t>, double> length;
      for (const Edge& e : edges) {
        expected.emplace(std::min(e.u, e.v), std::max(e.u, e.v));
        length[{std::min(e.u, e.v), std::max(e.u, e.v)}] = e.w;
      }
      EXPECT_EQ(edge_set(t), expected) << "lambda " << lambda << " weighted " << weighted;
      for (std::size_t k = 0; k < t.length.size(); ++k) {
        EXPECT_EQ(t.length[k], (length[{t.pairs[2 * k], t.pairs[2 * k + 1]}]));
      }
    }
  }
}

// A square 0-1-2-3 with three leaves on 0, and a tail 2-7: one cycle, so exactly one edge goes.
const std::vector<Edge> kOneCycle = {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 0, 1},
                                     {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {2, 7, 1}};

TEST(SpanningTree, OneCycleLosesOneEdgeChosenByLambda) {
  const CompressedGraph g = compressed(8, kOneCycle, false);
  std::set<std::pair<std::int64_t, std::int64_t>> all;
  for (const Edge& e : kOneCycle) all.emplace(e.u, e.v);
  all.erase({0, 3});
  all.emplace(0, 3);
  // Without lambda the edges at the busy vertex 0 are cheapest: 0-3 goes (0-1 is lower).
  // The breadth-first tree from 0 reaches 2 through 1, so with lambda the cycle loses 2-3.
  for (const auto& [lambda, dropped] :
       std::vector<std::pair<double, std::pair<std::int64_t, std::int64_t>>>{
           {0.0, {0, 3}}, {3.0, {2, 3}}, {kInf, {2, 3}}}) {
    const SpanningTree t = spanning_tree(g, 0, lambda);
    ASSERT_TRUE(spans(t, 8));
    std::set<std::pair<std::int64_t, std::int64_t>> expected;
    for (const Edge& e : kOneCycle) {
      // The list holds 3-0, so pairs are put in ascending order before they meet `dropped` and the
      // result.
      const std::pair<std::int64_t, std::int64_t> key{std::min(e.u, e.v), std::max(e.u, e.v)};
      if (key != dropped) expected.insert(key);
    }
    EXPECT_EQ(edge_set(t), expected) << "lambda " << lambda;
  }
}

TEST(SpanningTree, LargeLambdaGivesTheBreadthFirstTree) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<Edge> edges = random_tree(60, rng, false);
    for (int extra = 0; extra < 40; ++extra) {
      const auto u = std::uniform_int_distribution<std::int32_t>(0, 59)(rng);
      const auto v = std::uniform_int_distribution<std::int32_t>(0, 59)(rng);
      // May repeat an edge or make a self-loop; the tree must cope with both.
      edges.push_back({u, v, 1});
    }
    const CompressedGraph g = compressed(60, edges, false);
    const SpanningTree bfs = spanning_tree(g, 7, kInf);
    ASSERT_TRUE(spans(bfs, 60));
    // Every edge has length 1, so the sums are whole numbers and compare exactly.
    EXPECT_EQ(tree_lengths(bfs, 60, 7), graph_lengths(60, edges, 7));
    // On these graphs 2.5 is already large enough to give the same edges as infinity; the smaller
    // values below need only give a spanning tree.
    EXPECT_EQ(edge_set(spanning_tree(g, 7, 2.5)), edge_set(bfs));
    for (const double lambda : {0.0, 0.075, 0.5})
      EXPECT_TRUE(spans(spanning_tree(g, 7, lambda), 60));
  }
}

TEST(SpanningTree, WeightedGraphsGiveTheShortestPathTree) {
  std::mt19937 rng(3);
  std::vector<Edge> edges = random_tree(50, rng, true);
  std::uniform_real_distribution<double> length(0.1, 4.0);
  for (int extra = 0; extra < 60; ++extra) {
    edges.push_back({std::uniform_int_distribution<std::int32_t>(0, 49)(rng),
                     std::uniform_int_distribution<std::int32_t>(0, 49)(rng), length(rng)});
  }
  const SpanningTree t = spanning_tree(compressed(50, edges, true), 4, kInf);
  ASSERT_TRUE(spans(t, 50));
  const std::vector<double> want = graph_lengths(50, edges, 4);
  const std::vector<double> got = tree_lengths(t, 50, 4);
  // Compares distances rather than edges, so any tree of shortest paths passes, and allows for
  // rounding.
  for (std::size_t v = 0; v < want.size(); ++v) EXPECT_NEAR(got[v], want[v], 1e-12) << v;
}

// 0-1 comes with 5 and with 2 and keeps 2; the loop 2-2 leaves no edge, although 0.5 is the least
// weight of all. The lengths come back as 0-1, then 1-2.
TEST(SpanningTree, RepeatedEdgesKeepTheirLeastWeight) {
  const std::vector<Edge> edges = {{0, 1, 5.0}, {1, 0, 2.0}, {1, 2, 1.0}, {2, 2, 0.5}};
  const SpanningTree t = spanning_tree(compressed(3, edges, true), 0, kInf);
  EXPECT_EQ(t.length, (std::vector<double>{2.0, 1.0}));
}

// The path has nine vertices, 0 to 8, and its middle is 4, at 4 steps from both ends. The star's
// hub has the highest number, so a default of vertex 0 would fail.
TEST(SweepCentre, IsTheMiddleOfAPath) {
  std::vector<Edge> path;
  for (std::int32_t v = 0; v < 8; ++v) path.push_back({v, v + 1, 1});
  EXPECT_EQ(sweep_centre(compressed(9, path, false)), 4);
  const std::vector<Edge> star = {{0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}};
  EXPECT_EQ(sweep_centre(compressed(6, star, false)), 5);
}

// The distance from v to the farthest vertex, infinite if one cannot be reached.
double eccentricity(std::int32_t n, const std::vector<Edge>& edges, std::int32_t v) {
  const std::vector<double> d = graph_lengths(n, edges, v);
  return *std::max_element(d.begin(), d.end());
}

TEST(CentralVertex, IsNeverFartherOutThanTheSweepCentre) {
  // The double sweep stops at 1 (eccentricity 3); 0 reaches every vertex in 2 steps.
  const std::vector<Edge> off_path = {{0, 1, 1}, {0, 2, 1}, {1, 4, 1},
                                      {1, 5, 1}, {2, 3, 1}, {2, 4, 1}};
  EXPECT_EQ(sweep_centre(compressed(6, off_path, false)), 1);
  EXPECT_EQ(central_vertex(compressed(6, off_path, false)), 0);
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const std::int32_t n = 5 + round;
    std::vector<Edge> edges = random_tree(n, rng, round % 2 == 1);
    double least = kInf;
    for (std::int32_t v = 0; v < n; ++v) least = std::min(least, eccentricity(n, edges, v));
    // Trees: the centre.
    EXPECT_EQ(eccentricity(n, edges, central_vertex(compressed(n, edges, round % 2 == 1))), least)
        << "round " << round;
    std::uniform_int_distribution<std::int32_t> vertex(0, n - 1);
    // Reusing the first weight keeps unweighted rounds at 1. The braces build the new edge before
    // push_back can move the list, so edges[0] is read in time.
    for (int k = 0; k < 3; ++k) edges.push_back({vertex(rng), vertex(rng), edges[0].w});
    const CompressedGraph g = compressed(n, edges, round % 2 == 1);
    // With cycles the test asks only for a vertex no farther out than the sweep's.
    EXPECT_LE(eccentricity(n, edges, central_vertex(g)), eccentricity(n, edges, sweep_centre(g)))
        << "round " << round;
    // A second argument of 0 must give the sweep's own vertex back.
    EXPECT_EQ(sweep_centre(g), central_vertex(g, 0)) << "round " << round;
  }
}

TEST(SpanningTree, RefusesBadInput) {
  const CompressedGraph good = compressed(8, kOneCycle, false);
  EXPECT_THROW(spanning_tree(good, 8, kInf), std::invalid_argument);
  EXPECT_THROW(spanning_tree(good, -1, kInf), std::invalid_argument);
  EXPECT_THROW(spanning_tree(good, 0, -1.0), std::invalid_argument);
  EXPECT_THROW(spanning_tree(good, 0, std::nan("")), std::invalid_argument);
  // Two separate edges: from 0 only 1 is reached, which leaves 2 and 3 for the message's count.
  CompressedGraph split = compressed(4, {{0, 1, 1}, {2, 3, 1}}, false);
  EXPECT_THROW(
      {
        try {
          spanning_tree(split, 0, 0.1);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(),
                       "the graph is not connected: 2 of its 4 vertices cannot be reached from "
                       "vertex 0");
          // Thrown again so that the EXPECT_THROW around the block sees it; the catch is there
          // just to read the message.
          throw;
        }
      },
      std::invalid_argument);
  CompressedGraph bad_target = good;
  bad_target.target[0] = 8;
  EXPECT_THROW(spanning_tree(bad_target, 0, kInf), std::invalid_argument);
  CompressedGraph bad_offset = good;
  // The last offset now claims one more target than there is.
  bad_offset.offset.back() += 1;
  EXPECT_THROW(spanning_tree(bad_offset, 0, kInf), std::invalid_argument);
  for (const double w : {-1.0, kInf, std::nan("")}) {
    CompressedGraph bad_weight = compressed(8, kOneCycle, true);
    bad_weight.weight[2] = w;
    EXPECT_THROW(spanning_tree(bad_weight, 0, kInf), std::invalid_argument);
  }
  CompressedGraph short_weights = compressed(8, kOneCycle, true);
  short_weights.weight.pop_back();
  EXPECT_THROW(spanning_tree(short_weights, 0, kInf), std::invalid_argument);
}

TEST(SpanningTree, InterruptionStopsIt) {
  std::mt19937 rng(1);
  const CompressedGraph g = compressed(200, random_tree(200, rng, false), false);
  // The callback throws, and its error must leave spanning_tree with its type unchanged.
  EXPECT_THROW(spanning_tree(g, 0, 0.1, [] { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace kelvaran
