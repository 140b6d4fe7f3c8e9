#pragma once

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"
#include "core/interrupt_check.hpp"

namespace kelvaran {

// Unit-length shortest-path metric of `graph`, indexed by vertex id with the vertex count n as
// its size: cell (i, j) is the number of edges on a shortest i-j path, +infinity between
// components. Ids no vertex uses stay at +infinity against every other position.
//
// `relax_margin` is the amount by which a path must be shorter to count; for lengths that are
// whole numbers every margin in [0, 1) gives the exact distances, which is what this computes
// (one breadth-first search per vertex, O(n*(n+m)) time, single-threaded). Another margin
// throws std::invalid_argument.
//
// Throws std::length_error "vector too long" when n exceeds 32,768 (before any work), and
// std::invalid_argument "index out of bounds" when an edge names an id outside 0..n-1
// (before any search). Only reads the graph. `interrupted` is called before each search.
CondensedMatrix shortest_path_metric(const Graph& graph, double relax_margin,
                                     const InterruptCheck& interrupted = {});

}  // namespace kelvaran
