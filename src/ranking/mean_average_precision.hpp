#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/interrupt_check.hpp"
#include "core/weighted_tree.hpp"

namespace kelvaran {

// Mean average precision of a graph's neighbours ranked by a tree's path lengths, as Sala et
// al. define it: for a row u with graph neighbours N(u) (distinct, not u), each v in N(u) has
// precision |N(u) within R(u, v)| / |R(u, v)|, where R(u, v) holds the points w != u with
// d(u, w) <= d(u, v) (so ties count against the neighbour); the row's average precision is
// their mean, and the score the mean over rows. Only points are ranked, never the tree's other
// vertices. Rows are the points with at least one neighbour (`eligible` of them); when
// `sample` is 0 or at least that many, all are scored and the standard error is 0.
// Otherwise `sample` distinct rows are drawn without replacement from MT19937 seeded with
// `seed`, and standard_error is sqrt((1 - k/R) s^2 / k) for k sampled of R eligible rows with
// sample variance s^2 of their average precisions (NaN for k = 1).
struct MapScore {
  double mean = 0;
  double standard_error = 0;
  std::size_t rows = 0;
  std::size_t eligible = 0;
};

// The graph over the points 0..n_points-1: neighbours of point u are
// target[offset[u]] .. target[offset[u+1]-1]; repeats and u itself are ignored. Each row walks
// the tree outwards from u in order of path length until it has passed its farthest neighbour,
// so its cost is the size of that ball times its log. Rows run on `threads` threads (>= 1) in
// blocks; the result does not depend on the thread count. The calling thread checks
// `interrupted` between its blocks. Throws std::invalid_argument for offsets that do not rise
// from 0 to the target count in n_points + 1 steps, a target that is not a point, a thread
// count of 0, or a graph without an edge between distinct points.
MapScore tree_mean_average_precision(const WeightedTree& tree,
                                     const std::vector<std::int64_t>& offset,
                                     const std::vector<std::int32_t>& target, std::size_t sample,
                                     std::uint32_t seed, unsigned threads,
                                     const InterruptCheck& interrupted = {});

}  // namespace kelvaran
