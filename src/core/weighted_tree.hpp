#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/interrupt_check.hpp"

namespace kelvaran {

// A finished tree with edge lengths, in compact form for the passes that read whole trees
// (scoring, fitting, hyperbolic coordinates). Vertices are renumbered densely: the points keep
// 0..n_points-1, the other vertices follow in ascending order of their original ids, which
// `original_id` keeps. Adjacency is compressed: the neighbours of vertex v are
// neighbour[offset[v]] .. neighbour[offset[v+1]-1], ascending, with `edge_of` naming the edge
// (an index into `length`, `edge_u`, `edge_v`) of each entry. Immutable once built; any number
// of threads may read it. Memory O(V).
struct WeightedTree {
  std::int32_t n_points = 0;
  std::vector<std::int64_t> original_id;
  std::vector<std::size_t> offset;
  std::vector<std::int32_t> neighbour;
  std::vector<std::int32_t> edge_of;
  // Edges in input order, as dense vertex ids, with their lengths.
  std::vector<std::int32_t> edge_u;
  std::vector<std::int32_t> edge_v;
  std::vector<double> length;

  std::int32_t vertex_count() const { return static_cast<std::int32_t>(original_id.size()); }
  std::size_t edge_count() const { return length.size(); }
};

// Builds the compact form of the tree with `count` edges (u[k], v[k]) of length lengths[k]
// over points 0..n_points-1 and other vertices of any non-negative id. Throws
// std::invalid_argument naming the fault when the edges do not form one tree that holds every
// point: a negative id, a self-loop, a repeated edge, a missing point, a cycle or a second
// component. Lengths are taken as given. A single point with no edges is a tree. Every long
// pass below calls `interrupted` every kStepsPerCheck steps, here and in the functions below.
WeightedTree make_weighted_tree(std::int32_t n_points, const std::int64_t* u, const std::int64_t* v,
                                const double* lengths, std::size_t count,
                                const InterruptCheck& interrupted = {});

// The vertices in breadth-first order from `root`, each with its parent (-1 for the root) and
// the edge to it (-1 for the root). Iterative; O(V).
struct RootedOrder {
  std::vector<std::int32_t> order;
  std::vector<std::int32_t> parent;
  std::vector<std::int32_t> parent_edge;
};
RootedOrder root_tree(const WeightedTree& tree, std::int32_t root,
                      const InterruptCheck& interrupted = {});

// Buffers of a walk over the tree, kept between walks so that repeated ones allocate nothing.
struct TreeWalk {
  std::vector<std::int32_t> stack;
  std::vector<std::int32_t> from;
};

// Path lengths from `source` to every vertex into `lengths`, resized to the vertex count; each
// is its parent's plus the edge's, so every walk sums a path along the same edges. Iterative;
// O(V). Throws std::invalid_argument "index out of bounds" for a source that is no vertex.
void path_lengths_from(const WeightedTree& tree, std::int32_t source, std::vector<double>& lengths,
                       TreeWalk& walk, const InterruptCheck& interrupted = {});
std::vector<double> path_lengths_from(const WeightedTree& tree, std::int32_t source,
                                      const InterruptCheck& interrupted = {});

// The vertex whose farthest vertex (by path length) is nearest, the smallest dense id on ties.
// O(V).
std::int32_t tree_centre(const WeightedTree& tree, const InterruptCheck& interrupted = {});

// The largest path length from `root` to any vertex. O(V).
double tree_height(const WeightedTree& tree, std::int32_t root);

}  // namespace kelvaran
