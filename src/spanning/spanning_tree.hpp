#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/interrupt_check.hpp"

namespace kelvaran {

// A graph over vertices 0..n-1 in compressed form: the entries offset[v] .. offset[v+1]-1 of
// `target` (and of `weight`, when the graph is weighted) are the edges leaving v. Each entry is
// read as an undirected edge, so a symmetric listing and a one-sided one give the same graph;
// repeated edges keep their least weight and self-loops are dropped.
struct CompressedGraph {
  std::int32_t n = 0;
  std::vector<std::int64_t> offset;
  std::vector<std::int32_t> target;
  // Empty for an unweighted graph, whose edges all have length 1.
  std::vector<double> weight;
};

// A spanning tree as the arrays a tree is built from: edge k joins pairs[2k] < pairs[2k+1],
// ascending, with length length[k] (the graph edge's weight, or 1).
struct SpanningTree {
  std::int32_t root = 0;
  std::vector<std::int64_t> pairs;
  std::vector<double> length;
};

// The centre of a double sweep: of the vertices on the shortest path between the two ends x, y
// of a sweep from vertex 0 (x farthest from 0, y farthest from x), the one whose farther end is
// nearest, the one nearer y on ties. The centre on trees, a cheap stand-in elsewhere.
// O(E log V). Throws as spanning_tree does.
std::int32_t sweep_centre(const CompressedGraph& graph, const InterruptCheck& interrupted = {});

// A vertex of low eccentricity: from the double-sweep centre, at most `steps` moves each to the
// neighbour through which most of the current vertex's farthest vertices are reached, while
// that lowers (eccentricity, total distance). Never farther out than the double-sweep centre,
// so the centre on trees; on WordNet's noun graph it finds a vertex of lower eccentricity,
// whose breadth-first tree distorts less. O(steps * E log V). Throws as spanning_tree does.
std::int32_t central_vertex(const CompressedGraph& graph, std::size_t steps = 8,
                            const InterruptCheck& interrupted = {});

// A spanning tree of a connected graph, every vertex kept and none added.
//
// The reference tree is the breadth-first tree from `root` (for a weighted graph the
// shortest-path tree, by Dijkstra), each vertex hung from the first vertex to reach it. With
// `lambda` infinite that tree is the result. Otherwise the result is the maximum spanning tree
// (Kruskal, ties to reference edges, then to the lower edge) for the weight
// 1/deg(u) + 1/deg(v), plus lambda * (size of the subtree below the edge) on edges of the
// reference tree: a cycle drops the edge whose loss disturbs the fewest neighbour rankings,
// and moving a subtree away from its breadth-first place costs in proportion to the vertices
// it moves, as the pair distances it stretches do. lambda > 2 gives the reference tree.
//
// O(E log E), iterative. Throws std::invalid_argument naming the fault for offsets that do not
// rise from 0 to the entry count in n + 1 steps, a target or root outside 0..n-1, a weight
// count other than the entry count, a negative or non-finite weight or lambda, and a graph
// that is not connected. `interrupted` is called between stretches of work.
SpanningTree spanning_tree(const CompressedGraph& graph, std::int32_t root, double lambda,
                           const InterruptCheck& interrupted = {});

}  // namespace kelvaran
