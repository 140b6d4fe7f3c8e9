#include "fit/pair_set_sweep.hpp"

#include <algorithm>
#include <utility>

#include "parallel/block_scheduler.hpp"

namespace kelvaran {

namespace {

// Fixed numbers of blocks of pairs and of vertex positions, whatever the thread count.
constexpr std::size_t kBlocks = 64;

// Work below this many items per thread runs on fewer threads: a sweep is short enough that
// starting a thread would cost more than it saves. (The blocks stay as they are, so the sums
// do not change.)
constexpr std::size_t kItemsPerThread = std::size_t{1} << 14;

int threads_for(std::size_t items, int threads) {
  const std::size_t useful = std::max<std::size_t>(1, items / kItemsPerThread);
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), useful));
}

std::size_t blocks_for(std::size_t items) {
  return std::max<std::size_t>(1, std::min(kBlocks, items));
}

std::pair<std::size_t, std::size_t> block_range(std::size_t b, std::size_t blocks,
                                                std::size_t items) {
  return {items * b / blocks, items * (b + 1) / blocks};
}

// Counting sort of pair ids by keys: key(p, r) for r < keys_per_pair (stable: ids ascend
// within a key).
template <typename Key>
void bucket(std::size_t count, std::size_t keys_per_pair, Key key, std::size_t key_count,
            std::vector<std::size_t>& offset, std::vector<std::int32_t>& items) {
  offset.assign(key_count + 1, 0);
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t r = 0; r < keys_per_pair; ++r) ++offset[key(p, r) + 1];
  }
  for (std::size_t k = 0; k < key_count; ++k) offset[k + 1] += offset[k];
  items.resize(offset[key_count]);
  std::vector<std::size_t> at(offset.begin(), offset.end() - 1);
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t r = 0; r < keys_per_pair; ++r) {
      items[at[key(p, r)]++] = static_cast<std::int32_t>(p);
    }
  }
}

}  // namespace

template <typename Id>
PairSetSweep::PairSetSweep(const TreeLayout& layout, const PairSetOf<Id>& pairs, bool weighted,
                           double d_min, int threads)
    : L_(layout),
      d_(pairs.d),
      count_(pairs.count),
      weighted_(weighted && d_min > 0.0),
      d_min_(d_min),
      threads_(threads) {
  const auto V = static_cast<std::size_t>(L_.v);
  const auto pos = [](std::int32_t k) { return static_cast<std::size_t>(k); };
  const auto end_a = [&](std::size_t p) {
    return L_.point_pos[static_cast<std::size_t>(pairs.i[p])];
  };
  const auto end_b = [&](std::size_t p) {
    return L_.point_pos[static_cast<std::size_t>(pairs.j[p])];
  };
  a_.resize(count_);
  b_.resize(count_);
  const SweepTiles tiles(L_);
  const auto key = [&](std::size_t p) { return tiles.key(end_a(p), end_b(p)); };
  bool in_order = true;
  for (std::size_t p = 1; p < count_ && in_order; ++p) in_order = key(p - 1) <= key(p);
  if (in_order) {
    for (std::size_t p = 0; p < count_; ++p) {
      a_[p] = end_a(p);
      b_[p] = end_b(p);
    }
  } else {
    // pairs by tiles (stable), with their distances in that order
    std::vector<std::size_t> tile_offset;
    std::vector<std::int32_t> order;
    bucket(
        count_, 1, [&](std::size_t p, std::size_t) { return key(p); }, tiles.keys(), tile_offset,
        order);
    std::vector<std::size_t>().swap(tile_offset);
    own_d_.resize(count_);
    for (std::size_t q = 0; q < count_; ++q) {
      const auto p = pos(order[q]);
      a_[q] = end_a(p);
      b_[q] = end_b(p);
      own_d_[q] = pairs.d[p];
    }
    d_ = own_d_.data();
  }
  std::vector<std::size_t> later_offset;
  std::vector<std::int32_t> later_pairs;  // pairs by the later of their ends in preorder
  bucket(
      count_, 1, [&](std::size_t p, std::size_t) { return pos(std::max(a_[p], b_[p])); }, V,
      later_offset, later_pairs);

  // Tarjan: visit positions in preorder; a closed vertex links to its parent, so the root of
  // a visited vertex's chain is the deepest open vertex above it, which is an ancestor of the
  // vertex being visited: the lca of a pair is found when its later end is visited.
  lca_.assign(count_, -1);
  std::vector<std::int32_t> link(V);
  for (std::size_t k = 0; k < V; ++k) link[k] = static_cast<std::int32_t>(k);
  std::vector<std::int32_t> open;
  const auto find = [&](std::int32_t x) {
    std::int32_t r = x;
    while (link[pos(r)] != r) r = link[pos(r)];
    while (link[pos(x)] != r) {
      const std::int32_t next = link[pos(x)];
      link[pos(x)] = r;
      x = next;
    }
    return r;
  };
  for (std::size_t k = 0; k < V; ++k) {
    while (!open.empty() && k >= pos(L_.end[pos(open.back())])) {
      const auto c = pos(open.back());
      open.pop_back();
      link[c] = L_.parent[c];
    }
    open.push_back(static_cast<std::int32_t>(k));
    for (std::size_t q = later_offset[k]; q < later_offset[k + 1]; ++q) {
      const auto p = pos(later_pairs[q]);
      lca_[p] = find(std::min(a_[p], b_[p]));
    }
  }
  if (threads_ > 1) {
    std::vector<std::size_t>().swap(later_offset);
    std::vector<std::int32_t>().swap(later_pairs);
    // pairs by the position of either end: a pair id appears twice, once per end
    bucket(
        count_, 2, [&](std::size_t p, std::size_t r) { return pos(r == 0 ? a_[p] : b_[p]); }, V,
        end_offset_, end_pairs_);
    bucket(
        count_, 1, [&](std::size_t p, std::size_t) { return pos(lca_[p]); }, V, lca_offset_,
        lca_pairs_);
    value_.resize(count_);
  }
  vertex_.resize(V);
}

template PairSetSweep::PairSetSweep(const TreeLayout&, const PairSet&, bool, double, int);
template PairSetSweep::PairSetSweep(const TreeLayout&, const PairSet32&, bool, double, int);

void PairSetSweep::transpose(const std::vector<double>& v, std::vector<double>& out) {
  const auto V = static_cast<std::size_t>(L_.v);
  const std::size_t blocks = blocks_for(V);
  run_blocks(blocks, threads_for(V + end_pairs_.size(), threads_),
             [&](std::size_t blk, std::size_t) {
               const auto [k0, k1] = block_range(blk, blocks, V);
               for (std::size_t k = k0; k < k1; ++k) {
                 double ends = 0.0, below = 0.0;
                 for (std::size_t q = end_offset_[k]; q < end_offset_[k + 1]; ++q) {
                   ends += v[static_cast<std::size_t>(end_pairs_[q])];
                 }
                 for (std::size_t q = lca_offset_[k]; q < lca_offset_[k + 1]; ++q) {
                   below += v[static_cast<std::size_t>(lca_pairs_[q])];
                 }
                 vertex_[k] = ends - 2.0 * below;
               }
             });
  to_edges(out);
}

void PairSetSweep::to_edges(std::vector<double>& out) {
  const auto V = static_cast<std::size_t>(L_.v);
  out.assign(L_.e, 0.0);
  for (std::size_t k = V; k-- > 1;) {
    out[static_cast<std::size_t>(L_.edge[k])] = vertex_[k];
    vertex_[static_cast<std::size_t>(L_.parent[k])] += vertex_[k];
  }
}

SweepResult PairSetSweep::run(SweepKind kind, const std::vector<double>& x) {
  const auto V = static_cast<std::size_t>(L_.v);
  std::vector<double> depth(V, 0.0);
  for (std::size_t k = 1; k < V; ++k) {
    depth[k] =
        depth[static_cast<std::size_t>(L_.parent[k])] + x[static_cast<std::size_t>(L_.edge[k])];
  }
  const bool gradient = kind == SweepKind::gradient;
  const std::size_t blocks = blocks_for(count_);
  std::vector<double> sums(blocks, 0.0), datas(blocks, 0.0);
  // per pair: its value for Aᵀ (w t for a product, the weighted residual for a gradient)
  const auto term = [&](std::size_t p, double& sum, double& data) {
    const double t = depth[static_cast<std::size_t>(a_[p])] +
                     depth[static_cast<std::size_t>(b_[p])] -
                     2.0 * depth[static_cast<std::size_t>(lca_[p])];
    const double dp = d_[p];
    const double w = weight(dp);
    if (kind == SweepKind::product) {
      sum += w * t * t;
      return w * t;
    }
    const double r = t - dp;
    sum += w * r * r;
    if (gradient) data += w * dp * dp;
    return w * r;
  };
  SweepResult out;
  if (threads_ > 1) {
    run_blocks(blocks, threads_for(count_, threads_), [&](std::size_t blk, std::size_t) {
      const auto [p0, p1] = block_range(blk, blocks, count_);
      for (std::size_t p = p0; p < p1; ++p) value_[p] = term(p, sums[blk], datas[blk]);
    });
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      out.sum += sums[blk];
      out.data += datas[blk];
    }
    if (kind == SweepKind::objective) return out;
    transpose(value_, out.first);
    if (gradient) {
      // the weights take the residuals' place: one array of pairs the less
      for (std::size_t p = 0; p < count_; ++p) value_[p] = weight(d_[p]);
      transpose(value_, out.second);
    }
    return out;
  }
  // One thread: each pair's value goes to its ends and its lca as it is computed, pair by pair
  // as the gather adds them, so no per-pair array is kept and the sums are the same.
  const bool scatter = kind != SweepKind::objective;
  if (scatter) {
    vertex_.assign(V, 0.0);
    below_.assign(V, 0.0);
    if (gradient) {
      weight_ends_.assign(V, 0.0);
      weight_below_.assign(V, 0.0);
    }
  }
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const auto [p0, p1] = block_range(blk, blocks, count_);
    for (std::size_t p = p0; p < p1; ++p) {
      const double v = term(p, sums[blk], datas[blk]);
      if (!scatter) continue;
      const auto a = static_cast<std::size_t>(a_[p]), b = static_cast<std::size_t>(b_[p]),
                 c = static_cast<std::size_t>(lca_[p]);
      vertex_[a] += v;
      vertex_[b] += v;
      below_[c] += v;
      if (gradient) {
        const double w = weight(d_[p]);
        weight_ends_[a] += w;
        weight_ends_[b] += w;
        weight_below_[c] += w;
      }
    }
    out.sum += sums[blk];
    out.data += datas[blk];
  }
  if (!scatter) return out;
  for (std::size_t k = 0; k < V; ++k) vertex_[k] -= 2.0 * below_[k];
  to_edges(out.first);
  if (gradient) {
    for (std::size_t k = 0; k < V; ++k) vertex_[k] = weight_ends_[k] - 2.0 * weight_below_[k];
    to_edges(out.second);
  }
  return out;
}

}  // namespace kelvaran
