#include "fit/pair_set_sweep.hpp"

#include <algorithm>
#include <initializer_list>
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

// Counting sort of pair ids by their keys, one per key array (stable: ids ascend within a key).
void bucket(std::initializer_list<const std::vector<std::int32_t>*> keys, std::size_t key_count,
            std::vector<std::size_t>& offset, std::vector<std::int32_t>& items) {
  const std::size_t count = (*keys.begin())->size();
  offset.assign(key_count + 1, 0);
  for (const auto* key : keys) {
    for (const std::int32_t k : *key) ++offset[static_cast<std::size_t>(k) + 1];
  }
  for (std::size_t k = 0; k < key_count; ++k) offset[k + 1] += offset[k];
  items.resize(offset[key_count]);
  std::vector<std::size_t> at(offset.begin(), offset.end() - 1);
  for (std::size_t p = 0; p < count; ++p) {
    for (const auto* key : keys) {
      items[at[static_cast<std::size_t>((*key)[p])]++] = static_cast<std::int32_t>(p);
    }
  }
}

}  // namespace

PairSetSweep::PairSetSweep(const TreeLayout& layout, const PairSet& pairs, bool weighted,
                           double d_min, int threads)
    : L_(layout),
      d_(pairs.d),
      count_(pairs.count),
      weighted_(weighted && d_min > 0.0),
      d_min_(d_min),
      threads_(threads) {
  const auto V = static_cast<std::size_t>(L_.v);
  a_.resize(count_);
  b_.resize(count_);
  for (std::size_t p = 0; p < count_; ++p) {
    a_[p] = L_.point_pos[static_cast<std::size_t>(pairs.i[p])];
    b_[p] = L_.point_pos[static_cast<std::size_t>(pairs.j[p])];
  }
  // pairs by the position of either end: a pair id appears twice, once per end
  bucket({&a_, &b_}, V, end_offset_, end_pairs_);

  // Tarjan: visit positions in preorder; a closed vertex links to its parent, so the root of
  // a visited vertex's chain is the deepest open vertex above it, which is an ancestor of the
  // vertex being visited: the lca of a pair is found when its second end is visited.
  lca_.assign(count_, -1);
  std::vector<std::int32_t> link(V);
  for (std::size_t k = 0; k < V; ++k) link[k] = static_cast<std::int32_t>(k);
  std::vector<char> visited(V, 0);
  std::vector<std::int32_t> open;
  const auto find = [&](std::int32_t x) {
    std::int32_t r = x;
    while (link[static_cast<std::size_t>(r)] != r) r = link[static_cast<std::size_t>(r)];
    while (link[static_cast<std::size_t>(x)] != r) {
      const std::int32_t next = link[static_cast<std::size_t>(x)];
      link[static_cast<std::size_t>(x)] = r;
      x = next;
    }
    return r;
  };
  for (std::size_t k = 0; k < V; ++k) {
    while (!open.empty() &&
           k >= static_cast<std::size_t>(L_.end[static_cast<std::size_t>(open.back())])) {
      const auto c = static_cast<std::size_t>(open.back());
      open.pop_back();
      link[c] = L_.parent[c];
    }
    open.push_back(static_cast<std::int32_t>(k));
    visited[k] = 1;
    for (std::size_t q = end_offset_[k]; q < end_offset_[k + 1]; ++q) {
      const auto p = static_cast<std::size_t>(end_pairs_[q]);
      const std::int32_t other = static_cast<std::size_t>(a_[p]) == k ? b_[p] : a_[p];
      if (visited[static_cast<std::size_t>(other)]) lca_[p] = find(other);
    }
  }
  bucket({&lca_}, V, lca_offset_, lca_pairs_);
  value_.resize(count_);
  vertex_.resize(V);
}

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
  run_blocks(blocks, threads_for(count_, threads_), [&](std::size_t blk, std::size_t) {
    const auto [p0, p1] = block_range(blk, blocks, count_);
    double sum = 0.0, data = 0.0;
    for (std::size_t p = p0; p < p1; ++p) {
      const double t = depth[static_cast<std::size_t>(a_[p])] +
                       depth[static_cast<std::size_t>(b_[p])] -
                       2.0 * depth[static_cast<std::size_t>(lca_[p])];
      const double dp = d_[p];
      const double w = weight(dp);
      if (kind == SweepKind::product) {
        value_[p] = w * t;
        sum += w * t * t;
        continue;
      }
      const double r = t - dp;
      sum += w * r * r;
      if (gradient) {
        value_[p] = w * r;
        data += w * dp * dp;
      }
    }
    sums[blk] = sum;
    datas[blk] = data;
  });
  SweepResult out;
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

}  // namespace kelvaran
