#pragma once

#include <cstddef>
#include <cstdint>

#include "core/condensed_matrix.hpp"
#include "core/interrupt_check.hpp"
#include "treerep/construction.hpp"

namespace kelvaran {

// The module's TreeRep construction on the distances of N points: a tree over the points
// 0..N-1 and Steiner vertices N..2N-1 whose path lengths follow the distances. Two points are
// joined by one edge; fewer give no edges. Lengths below zero come out as 0.0, NaN stays NaN.
//
// Deterministic for a given process history: random choices come from shared_rng, whose
// sequence continues from run to run, so these are for one thread at a time. Point lists of
// 32 or more are partitioned by four worker threads that the run starts and joins. Throws
// std::length_error "vector too long" when N exceeds 16,384, before allocating.
// `interrupted` is called between steps.
EdgeWeightMap run_treerep(const CondensedMatrix& metric, double tol,
                          const InterruptCheck& interrupted = {});

// run_treerep on `count` condensed distances read straight from `values`. Throws
// std::invalid_argument "array must be size N*(N-1)/2" when N < 2 or count differs from
// N*(N-1)/2.
EdgeWeightMap treerep(const double* values, std::size_t count, std::int32_t N, double tol,
                      const InterruptCheck& interrupted = {});

// Checks N and the element count as treerep does.
void check_condensed_size(std::size_t count, std::int32_t N);

}  // namespace kelvaran
