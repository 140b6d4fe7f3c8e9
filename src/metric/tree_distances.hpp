#pragma once

#include <cstddef>
#include <cstdint>

#include "core/interrupt_check.hpp"
#include "core/weighted_tree.hpp"

namespace kelvaran {

// How far a tree's path lengths d_T are from distances d over all point pairs.
struct DistortionSummary {
  double average;  // mean of |d_T - d| / d over pairs with d > 0 (NaN when there are none)
  double maximum;  // maximum of the same
  double l1;       // mean of |d_T - d| over all pairs
  double linf;     // maximum of |d_T - d|
};

// Path lengths between the tree's points, written to `out` in condensed order (cell (i, j),
// i < j, at i*n + j - (i+1)(i+2)/2; n*(n-1)/2 cells). One walk of the tree per point:
// O(n * V) time, O(V) memory per thread beyond `out`. thread_count(threads, ...) threads share the
// rows; the result does not depend on their number. `interrupted` is called on the calling thread.
void tree_point_distances(const WeightedTree& tree, double* out, int threads,
                          const InterruptCheck& interrupted = {});

// The distortion of the tree against the condensed distances `metric` of its points, streamed
// row by row: O(n * V) time, O(V) memory per thread, never a matrix of path lengths. Sums are
// taken over fixed blocks of rows and added in block order, so the result is the same for any
// number of threads. Pairs whose distance is NaN count in no mean; infinite distances make
// the means infinite.
DistortionSummary tree_distortion(const WeightedTree& tree, const double* metric, int threads,
                                  const InterruptCheck& interrupted = {});

// Path lengths between the point pairs (u[k], v[k]) into out[k]. The tree is hung from
// vertex 0 once (O(V)); each pair then climbs heavy paths to its lowest common ancestor,
// O(log V) per pair. Throws std::invalid_argument when an id is not a point.
void tree_pair_distances(const WeightedTree& tree, const std::int64_t* u, const std::int64_t* v,
                         std::size_t count, double* out);

}  // namespace kelvaran
