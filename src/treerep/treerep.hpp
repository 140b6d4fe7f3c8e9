#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"

namespace kelvaran {

// Tree edges (u, v), u < v, in ascending order, with their lengths.
using EdgeWeightMap = std::map<std::pair<std::int32_t, std::int32_t>, double>;

// The TreeRep construction on the distances of N points: a tree over the points 0..N-1 and
// Steiner vertices N..2N-1 whose path lengths follow the distances. Two points are joined by
// one edge; fewer give no edges. Lengths below zero come out as 0.0, NaN stays NaN.
//
// Deterministic for a given process history: all random choices come from shared_rng, whose
// sequence continues from run to run. Not reentrant (the run variables are process-wide);
// point lists of 32 or more are partitioned by four worker threads that the run starts and
// joins. Throws std::length_error "vector too long" when N exceeds 16,384 (the working
// matrix of 2N vertices would exceed the cell limit), before allocating it.
EdgeWeightMap run_treerep(const CondensedMatrix& metric, double tol);

// run_treerep on `count` condensed distances read straight from `values`. Throws
// std::invalid_argument "array must be size N*(N-1)/2" when N < 2 or count differs from
// N*(N-1)/2.
EdgeWeightMap treerep(const double* values, std::size_t count, std::int32_t N, double tol);

// run_treerep on the unit-length shortest-path metric of G.
EdgeWeightMap treerep_graph(const Graph& G, double tol);

}  // namespace kelvaran
