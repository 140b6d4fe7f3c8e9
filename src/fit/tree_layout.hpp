#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/weighted_tree.hpp"

namespace kelvaran {

// A tree rooted at a point centroid and numbered in depth-first preorder, so that every subtree
// is one interval of positions and the points below an edge are one interval of point ranks
// (points ordered by position). Rooted there, every edge has at most as many points below it
// as above (n <= N - n), which the direct OLS solve relies on.
struct TreeLayout {
  std::int32_t n = 0;                    // points
  std::int32_t v = 0;                    // vertices
  std::size_t e = 0;                     // edges
  std::vector<std::int32_t> parent;      // per position: parent's position, -1 for the root
  std::vector<std::int32_t> edge;        // per position: the edge to the parent, -1 for the root
  std::vector<std::int32_t> end;         // per position: one past the last position below it
  std::vector<double> below_at;          // per position: points in its subtree
  std::vector<std::int32_t> point_pos;   // per point: its position
  std::vector<std::int32_t> point_rank;  // per point: its rank among points by position
  std::vector<std::int32_t> lo;          // per edge: ranks of the points below it, [lo, hi)
  std::vector<std::int32_t> hi;
  std::vector<char> fixed;  // per edge: separates no pair
};

// Throws std::invalid_argument when the tree is not connected.
TreeLayout make_tree_layout(const WeightedTree& tree);

// Renumbers L's edges by position (the edge above position k becomes k − 1), so that per-edge
// vectors are read in the order the passes over positions visit them, not gathered from a
// tree's own numbering (at 10^6 points, one cache miss per edge and pass). Returns the old id of
// each new edge.
std::vector<std::int32_t> number_edges_by_position(TreeLayout& L);

// Per-edge values from the tree's numbering to L's (old_of as number_edges_by_position gives).
std::vector<double> to_layout_order(const std::vector<double>& values,
                                    const std::vector<std::int32_t>& old_of);

// And back.
std::vector<double> to_tree_order(const std::vector<double>& values,
                                  const std::vector<std::int32_t>& old_of);

}  // namespace kelvaran
