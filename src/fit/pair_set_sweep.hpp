#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fit/pair_set.hpp"
#include "fit/sweep.hpp"
#include "fit/tree_layout.hpp"

namespace kelvaran {

// Sweeps over a given set of point pairs, each in O(P + V). The path length of pair (i, j) is
// depth(i) + depth(j) − 2 depth(lca(i, j)), and the transposed product Aᵀ v for an edge is the
// sum of v over the pairs with exactly one end below it: the subtree sum of v at the pairs'
// ends minus twice the subtree sum of v at their lowest common ancestors. The ancestors are
// found once, at construction, by Tarjan's offline method over the preorder with an explicit
// stack. Sums per vertex are taken pair by pair in pair order and per-pair sums are reduced in
// fixed blocks, so results do not depend on `threads`: on one thread each pair's value is added
// to its ends' and lca's sums as it is computed (12 bytes kept per pair, 8 more for the
// distances when the pairs are reordered by tiles); on more, the values are stored and each
// vertex gathers its pairs (24 bytes more per pair). The gradient sweep always
// gives Aᵀ W 1 in `second`, which tells which edges the pairs cross. Ids must be valid and distinct
// (the caller checks); the pair arrays must outlive the sweep.
// The order pairs are swept in: by the tiles of positions their two ends fall in, so that the
// depths and sums a run of pairs reads and writes stay in cache (at 10^6 points with uniform
// partners, otherwise two cache misses or more per pair and sweep; a tile's depths take
// 256 KiB). Pairs not already in this order are reordered (stably) into a copy with their
// distances; sample_pairs gives them in it.
struct SweepTiles {
  static constexpr std::size_t kPositions = std::size_t{1} << 15;  // per tile
  explicit SweepTiles(const TreeLayout& L)
      : tiles((static_cast<std::size_t>(L.v) + kPositions - 1) / kPositions) {}
  std::size_t keys() const { return tiles * tiles; }
  // The key of a pair with ends at positions a and b.
  std::size_t key(std::int32_t a, std::int32_t b) const {
    const std::size_t x = static_cast<std::size_t>(a) / kPositions,
                      y = static_cast<std::size_t>(b) / kPositions;
    return x < y ? x * tiles + y : y * tiles + x;
  }
  std::size_t tiles;
};

class PairSetSweep {
 public:
  // weighted: w = 1 / max(d, d_min)², else (or when d_min is 0) w = 1.
  // Instantiated for int32 and int64 ids.
  template <typename Id>
  PairSetSweep(const TreeLayout& layout, const PairSetOf<Id>& pairs, bool weighted, double d_min,
               int threads);

  SweepResult run(SweepKind kind, const std::vector<double>& x);

 private:
  double weight(double dij) const {
    if (!weighted_) return 1.0;
    const double m = dij > d_min_ ? dij : d_min_;
    return 1.0 / (m * m);
  }
  // Aᵀ v: per-pair values to per-edge sums.
  void transpose(const std::vector<double>& v, std::vector<double>& out);
  // Per-vertex sums in vertex_ to per-edge subtree sums.
  void to_edges(std::vector<double>& out);

  const TreeLayout& L_;
  const double* d_;
  std::size_t count_;
  bool weighted_;
  double d_min_;
  int threads_;
  std::vector<std::int32_t> a_, b_, lca_;  // per pair: positions of the ends and of the lca
  // pairs by vertex position: those with an end there, then those whose lca it is
  std::vector<std::size_t> end_offset_, lca_offset_;
  std::vector<std::int32_t> end_pairs_, lca_pairs_;
  std::vector<double> own_d_;  // the distances in sweep order, when it is not the caller's
  std::vector<double> value_, vertex_, below_, weight_ends_, weight_below_;
};

}  // namespace kelvaran
