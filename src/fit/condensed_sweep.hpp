#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fit/sweep.hpp"
#include "fit/tree_layout.hpp"

namespace kelvaran {

// The smallest positive distance of a condensed array over n points (0 when none), read by
// fixed blocks of rows on up to `threads` threads. Throws std::invalid_argument naming the
// first NaN, infinite or negative distance.
double smallest_positive_distance(const double* d, std::int32_t n, int threads);

// Sweeps over all point pairs of condensed distances (scipy's pdist layout), read in place.
// A sweep streams the source points i. For row i (the pairs (i, j), j > i, contiguous in the
// condensed array) it walks the tree once to get the path lengths from i to every vertex
// (top-down in preorder, ± the edge length depending on whether the vertex is an ancestor of
// i), puts the row's values v_j (a weighted residual, or a weight, or a weighted path length)
// at the points' ranks, prefix-sums them, and adds to each edge e the sum of v over the points
// on the side of e away from i: the prefix difference over e's rank interval, or the row total
// minus it when i itself lies below e. Each pair is counted once, in the row of its smaller
// point. Cost O(V) per row, O(N·V) per sweep; memory O(V) per thread. Rows are summed in a
// fixed number of blocks reduced in a fixed order, so results do not depend on `threads`.
class CondensedSweep {
 public:
  // weighted: w = 1 / max(d, d_min)², else (or when d_min is 0) w = 1.
  CondensedSweep(const TreeLayout& layout, const double* d, bool weighted, double d_min,
                 int threads)
      : L_(layout), d_(d), weighted_(weighted && d_min > 0.0), d_min_(d_min), threads_(threads) {}

  SweepResult run(SweepKind kind, const std::vector<double>& x);

 private:
  // What every row of one sweep reads: the lengths per position and the depths under them.
  struct Pass {
    SweepKind kind;
    std::vector<double> xp, depth;
  };
  struct Scratch {
    std::vector<double> dist, val, val2, pre, pre2;
  };
  // One block's sums; first and second are null when the sweep does not compute them.
  struct BlockSums {
    double* first = nullptr;
    double* second = nullptr;
    double sum = 0.0, data = 0.0;
  };

  double weight(double dij) const {
    if (!weighted_) return 1.0;
    const double m = dij > d_min_ ? dij : d_min_;
    return 1.0 / (m * m);
  }
  void row(const Pass& pass, std::size_t i, Scratch& s, BlockSums& out) const;
  void accumulate(const std::vector<double>& val, std::vector<double>& pre, std::int32_t ri,
                  double* out) const;

  const TreeLayout& L_;
  const double* d_;
  bool weighted_;
  double d_min_;
  int threads_;
};

}  // namespace kelvaran
