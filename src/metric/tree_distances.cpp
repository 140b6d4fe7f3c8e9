/*
 * Measures path lengths in a weighted tree: for all point pairs written out, for all point pairs
 * compared with given distances, or for a chosen list of pairs. The first two walk the tree once
 * from each point except the last and split these rows into blocks for worker threads, which reuse
 * their buffers from row to row. The third roots the tree once and answers each pair from root
 * distances and the lowest common ancestor.
 */
#include "metric/tree_distances.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/condensed_index.hpp"
#include "parallel/block_scheduler.hpp"

namespace kelvaran {
namespace {

// Rows are handed out in blocks; each block is computed by one thread start to end.
constexpr std::size_t rows_per_block = 16;

struct WalkScratch {
  std::vector<double> dist;
  TreeWalk walk;
};

// The relative figures have their own count, `positive`, because a pair with d = 0 enters only the
// absolute ones.
struct BlockSums {
  double relative_sum = 0.0;
  double relative_max = 0.0;
  double absolute_sum = 0.0;
  double absolute_max = 0.0;
  std::size_t positive = 0;
  std::size_t counted = 0;
};

}  // namespace

void tree_point_distances(const WeightedTree& tree, double* out, int threads,
                          const InterruptCheck& interrupted) {
  const auto n = static_cast<std::size_t>(tree.n_points);
  if (n < 2) return;
  // The last point has no row of its own, so n - 1 rows are rounded up to whole blocks: n = 18
  // gives 17 rows and (17 + 15) / 16 = 2 blocks, the second holding one row.
  const std::size_t blocks = (n - 1 + rows_per_block - 1) / rows_per_block;
  std::vector<WalkScratch> scratch(thread_count(threads, blocks));
  const auto block = [&](std::size_t b, std::size_t worker) {
    WalkScratch& s = scratch[worker];
    for (std::size_t i = b * rows_per_block; i < std::min(n - 1, (b + 1) * rows_per_block); ++i) {
      path_lengths_from(tree, static_cast<std::int32_t>(i), s.dist, s.walk);
      // Only the n - i - 1 entries after i are kept. Condensed rows do not overlap, so workers
      // write to `out` without a lock.
      std::copy(s.dist.begin() + static_cast<std::ptrdiff_t>(i + 1),
                s.dist.begin() + static_cast<std::ptrdiff_t>(n), out + condensed_row(n, i));
    }
  };
  run_blocks(blocks, threads, block, interrupted);
}

DistortionSummary tree_distortion(const WeightedTree& tree, const double* metric, int threads,
                                  const InterruptCheck& interrupted) {
  const auto n = static_cast<std::size_t>(tree.n_points);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (n < 2) return {nan, nan, nan, nan};
  const std::size_t blocks = (n - 1 + rows_per_block - 1) / rows_per_block;
  std::vector<BlockSums> sums(blocks);
  std::vector<WalkScratch> scratch(thread_count(threads, blocks));
  const auto block = [&](std::size_t b, std::size_t worker) {
    WalkScratch& s = scratch[worker];
    BlockSums& out = sums[b];
    for (std::size_t i = b * rows_per_block; i < std::min(n - 1, (b + 1) * rows_per_block); ++i) {
      path_lengths_from(tree, static_cast<std::int32_t>(i), s.dist, s.walk);
      const double* row = metric + condensed_row(n, i);
      for (std::size_t j = i + 1; j < n; ++j) {
        const double d = row[j - i - 1];
        if (std::isnan(d)) continue;
        const double error = std::abs(s.dist[j] - d);
        out.absolute_sum += error;
        out.absolute_max = std::max(out.absolute_max, error);
        ++out.counted;
        if (d > 0) {
          const double relative = error / d;
          out.relative_sum += relative;
          out.relative_max = std::max(out.relative_max, relative);
          ++out.positive;
        }
      }
    }
  };
  run_blocks(blocks, threads, block, interrupted);
  BlockSums total;
  for (const BlockSums& block : sums) {
    total.relative_sum += block.relative_sum;
    total.relative_max = std::max(total.relative_max, block.relative_max);
    total.absolute_sum += block.absolute_sum;
    total.absolute_max = std::max(total.absolute_max, block.absolute_max);
    total.positive += block.positive;
    total.counted += block.counted;
  }
  const auto mean = [](double sum, std::size_t count) {
    return count == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(count);
  };
  // The maxima start at 0, so the counts are what tell a true zero error from having no pair at
  // all.
  return {mean(total.relative_sum, total.positive), total.positive == 0 ? nan : total.relative_max,
          mean(total.absolute_sum, total.counted), total.counted == 0 ? nan : total.absolute_max};
}

void tree_pair_distances(const WeightedTree& tree, const std::int64_t* u, const std::int64_t* v,
                         std::size_t count, double* out) {
  for (std::size_t k = 0; k < count; ++k) {
    // Every pair is checked before anything is written, so a bad id leaves `out` untouched. The
    // test is on the 64-bit values, which makes the narrowing to 32 bits further down lossless.
    if (u[k] < 0 || u[k] >= tree.n_points || v[k] < 0 || v[k] >= tree.n_points) {
      throw std::invalid_argument("pair " + std::to_string(k) +
                                  " names a vertex that is not a point");
    }
  }
  if (count == 0) return;
  const RootedOrder rooted = root_tree(tree, 0);
  const auto vertices = static_cast<std::size_t>(tree.vertex_count());
  std::vector<std::int32_t> depth(vertices, 0);
  std::vector<double> height(vertices, 0.0);
  // Relies on the order listing a parent before its children, so depth[p] and height[p] are final
  // when read. Position 0 is the root and keeps its zeros.
  for (std::size_t k = 1; k < rooted.order.size(); ++k) {
    const auto x = static_cast<std::size_t>(rooted.order[k]);
    const auto p = static_cast<std::size_t>(rooted.parent[x]);
    depth[x] = depth[p] + 1;
    height[x] = height[p] + tree.length[static_cast<std::size_t>(rooted.parent_edge[x])];
  }
  // Heavy paths: each vertex's path runs down through its largest child, so that a climb from
  // any vertex to the root crosses O(log V) paths, however deep the tree.
  std::vector<std::int32_t> size(vertices, 1), heavy(vertices, -1), head(vertices, 0);
  // Goes backwards so that a subtree is fully counted before it is added to its parent. The test
  // comes before the decrement, so the body sees k from size - 1 down to 1 and skips the root.
  for (std::size_t k = rooted.order.size(); k-- > 1;) {
    const auto x = static_cast<std::size_t>(rooted.order[k]);
    size[static_cast<std::size_t>(rooted.parent[x])] += size[x];
  }
  for (std::size_t k = 1; k < rooted.order.size(); ++k) {
    const std::int32_t x = rooted.order[k];
    std::int32_t& h = heavy[static_cast<std::size_t>(rooted.parent[static_cast<std::size_t>(x)])];
    // On equal sizes the child met first stays; either choice gives the same distances.
    if (h < 0 || size[static_cast<std::size_t>(x)] > size[static_cast<std::size_t>(h)]) h = x;
  }
  head[static_cast<std::size_t>(rooted.order[0])] = rooted.order[0];
  for (std::size_t k = 1; k < rooted.order.size(); ++k) {
    const auto x = static_cast<std::size_t>(rooted.order[k]);
    const auto p = static_cast<std::size_t>(rooted.parent[x]);
    // The largest child continues its parent's path and inherits its head; any other child starts
    // a path with itself as head.
    head[x] = heavy[p] == static_cast<std::int32_t>(x) ? head[p] : static_cast<std::int32_t>(x);
  }
  const auto at = [](const auto& values, std::int32_t v) {
    return values[static_cast<std::size_t>(v)];
  };
  for (std::size_t k = 0; k < count; ++k) {
    auto a = static_cast<std::int32_t>(u[k]);
    auto b = static_cast<std::int32_t>(v[k]);
    while (at(head, a) != at(head, b)) {
      // The vertex whose path head lies deeper is lifted, to just above that head. Lifting the
      // other one could jump past the common ancestor.
      if (at(depth, at(head, a)) > at(depth, at(head, b))) {
        a = at(rooted.parent, at(head, a));
      } else {
        b = at(rooted.parent, at(head, b));
      }
    }
    // Both now lie on one path, where the shallower is an ancestor of the other. For u = v it is
    // the vertex itself, giving length 0.
    if (at(depth, b) < at(depth, a)) a = b;
    // Differences of root distances, so every pair's length is summed along the same edges.
    out[k] = (height[static_cast<std::size_t>(u[k])] - height[static_cast<std::size_t>(a)]) +
             (height[static_cast<std::size_t>(v[k])] - height[static_cast<std::size_t>(a)]);
  }
}

}  // namespace kelvaran
