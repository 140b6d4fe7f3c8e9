/*
 * Reads condensed distances: one scan checks them and finds the smallest positive one, and a sweep
 * sums squared residuals over all point pairs, with edge sums when asked for. A sweep first turns
 * lengths per edge into lengths and depths per tree position, which all threads then only read.
 * Blocks of source rows go out to threads; each row becomes values ordered by point rank, then
 * sums per edge. Scratch belongs to a thread and is reused, while results belong to a block and
 * are added up at the end.
 */
#include "fit/condensed_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/condensed_index.hpp"
#include "parallel/block_scheduler.hpp"

namespace kelvaran {

namespace {

// Blocks of source rows: a fixed number, so that sums do not depend on the thread count.
constexpr std::size_t kMaxBlocks = 32;

// The last point starts no pair (i, j) with j > i, hence n - 1 rows. The result is at least 1 even
// for n of 0 or 1, so the arrays sized by it are never empty.
std::size_t block_count(std::int32_t n) {
  const auto rows = static_cast<std::size_t>(std::max(n - 1, 0));
  return std::max<std::size_t>(1, std::min(kMaxBlocks, rows));
}

// Half-open row range; each block ends where the next begins, so no row is lost or read twice. For
// n = 101 there are 100 rows in 32 blocks: block 0 gets rows 0 to 2, block 1 rows 3 to 5.
std::pair<std::size_t, std::size_t> block_rows(std::size_t b, std::size_t blocks, std::int32_t n) {
  const auto rows = static_cast<std::size_t>(std::max(n - 1, 0));
  return {rows * b / blocks, rows * (b + 1) / blocks};
}

}  // namespace

// Each block records its own first bad index instead of throwing, and the error is raised only
// after all blocks have run, so the index reported does not depend on thread timing.
double smallest_positive_distance(const double* d, std::int32_t n, int threads) {
  const std::size_t blocks = block_count(n);
  std::vector<double> mins(blocks, std::numeric_limits<double>::infinity());
  std::vector<std::size_t> bad(blocks, std::numeric_limits<std::size_t>::max());
  const auto N = static_cast<std::size_t>(n);
  run_blocks(blocks, threads, [&](std::size_t b, std::size_t) {
    const auto [r0, r1] = block_rows(b, blocks, n);
    const std::size_t from = condensed_row(N, r0), to = condensed_row(N, r1);
    double m = std::numeric_limits<double>::infinity();
    for (std::size_t k = from; k < to; ++k) {
      const double x = d[k];
      // The negated comparison also catches NaN, for which x >= 0.0 is false.
      if (!(x >= 0.0) || x == std::numeric_limits<double>::infinity()) {
        bad[b] = k;
        return;
      }
      // Zero distances are valid but do not count towards the minimum.
      if (x > 0.0 && x < m) m = x;
    }
    mins[b] = m;
  });
  // Blocks cover ascending index ranges, so the first block with a fault holds the lowest bad
  // index of the array.
  for (std::size_t b = 0; b < blocks; ++b) {
    if (bad[b] != std::numeric_limits<std::size_t>::max()) {
      const double x = d[bad[b]];
      const char* what = std::isnan(x) ? "NaN" : (x < 0 ? "negative" : "infinite");
      throw std::invalid_argument("distance " + std::to_string(bad[b]) +
                                  " of the condensed array is " + what +
                                  ": distances must be finite and non-negative");
    }
  }
  const double m = *std::min_element(mins.begin(), mins.end());
  // The minimum stays infinite when there is no positive distance; the 0 returned then makes
  // CondensedSweep use unit weights.
  return std::isfinite(m) ? m : 0.0;
}

// x is indexed by edge and, for a product, is a direction whose entries may be negative. `first`
// stays empty for an objective sweep, and `second` is filled only by a weighted gradient sweep.
SweepResult CondensedSweep::run(SweepKind kind, const std::vector<double>& x) {
  const std::size_t blocks = block_count(L_.n);
  const auto V = static_cast<std::size_t>(L_.v);
  const auto N = static_cast<std::size_t>(L_.n);
  const bool vectors = kind != SweepKind::objective;
  const bool second = kind == SweepKind::gradient && weighted_;
  Pass pass{kind, std::vector<double>(V, 0.0), std::vector<double>(V, 0.0)};
  std::vector<double>& xp = pass.xp;
  std::vector<double>& depth = pass.depth;
  // Position 0 is the root and has no edge. Preorder puts a parent before its children, so its
  // depth is ready when read.
  for (std::size_t k = 1; k < V; ++k) {
    xp[k] = x[static_cast<std::size_t>(L_.edge[k])];
    depth[k] = depth[static_cast<std::size_t>(L_.parent[k])] + xp[k];
  }
  std::vector<std::vector<double>> first(blocks), sec(blocks);
  std::vector<double> sums(blocks, 0.0), datas(blocks, 0.0);
  const std::size_t t = thread_count(threads_, blocks);
  std::vector<Scratch> scratch(t);
  run_blocks(blocks, threads_, [&](std::size_t b, std::size_t th) {
    Scratch& s = scratch[th];
    // An empty dist marks a thread's first block; later blocks reuse the buffers.
    if (s.dist.empty()) {
      s.dist.assign(V, 0.0);
      if (vectors) {
        s.val.assign(N, 0.0);
        s.pre.assign(N + 1, 0.0);
      }
      if (second) {
        s.val2.assign(N, 0.0);
        s.pre2.assign(N + 1, 0.0);
      }
    }
    if (vectors) first[b].assign(L_.e, 0.0);
    if (second) sec[b].assign(L_.e, 0.0);
    const auto [r0, r1] = block_rows(b, blocks, L_.n);
    BlockSums block;
    block.first = vectors ? first[b].data() : nullptr;
    block.second = second ? sec[b].data() : nullptr;
    for (std::size_t i = r0; i < r1; ++i) row(pass, i, s, block);
    sums[b] = block.sum;
    datas[b] = block.data;
  });
  SweepResult out;
  if (vectors) out.first.assign(L_.e, 0.0);
  if (second) out.second.assign(L_.e, 0.0);
  // Floating-point addition depends on order, so blocks are added by index, not as they finish.
  for (std::size_t b = 0; b < blocks; ++b) {
    if (vectors) {
      for (std::size_t e = 0; e < L_.e; ++e) out.first[e] += first[b][e];
    }
    if (second) {
      for (std::size_t e = 0; e < L_.e; ++e) out.second[e] += sec[b][e];
    }
    out.sum += sums[b];
    out.data += datas[b];
  }
  return out;
}

void CondensedSweep::row(const Pass& pass, std::size_t i, Scratch& scratch, BlockSums& out) const {
  const SweepKind kind = pass.kind;
  const std::vector<double>& xp = pass.xp;
  const std::vector<double>& depth = pass.depth;
  std::vector<double>& dist = scratch.dist;
  std::vector<double>& val = scratch.val;
  std::vector<double>& val2 = scratch.val2;
  double* const first = out.first;
  double* const second = out.second;
  const auto V = static_cast<std::size_t>(L_.v);
  const auto N = static_cast<std::size_t>(L_.n);
  const auto ti = static_cast<std::size_t>(L_.point_pos[i]);
  // path lengths from i to every position, top-down
  dist[0] = depth[ti];
  const std::int32_t* parent = L_.parent.data();
  const std::int32_t* end = L_.end.data();
  for (std::size_t k = 1; k < V; ++k) {
    // Positions k to end[k] - 1 form the subtree of k, so the test asks whether i lies in it;
    // stepping down towards i shortens the path. With i at depth 5 below a child edge of length 3,
    // the root is at 5 and that child at 2, while another child of length 4 is at 9.
    const bool ancestor = k <= ti && ti < static_cast<std::size_t>(end[k]);
    dist[k] = dist[static_cast<std::size_t>(parent[k])] + (ancestor ? -xp[k] : xp[k]);
  }
  const double* drow = d_ + condensed_row(N, i);  // drow[j - i - 1] is d(i, j) for j > i
  const std::int32_t* pos = L_.point_pos.data();
  const std::int32_t* rank = L_.point_rank.data();
  if (kind == SweepKind::objective) {
    double s = 0.0;
    for (std::size_t j = i + 1; j < N; ++j) {
      const double dij = drow[j - i - 1];
      const double r = dist[static_cast<std::size_t>(pos[j])] - dij;
      s += weight(dij) * r * r;
    }
    out.sum += s;
    return;
  }
  // The buffer still holds the previous row. Points up to i have no pair in this row and must read
  // 0; the loops below overwrite the others.
  for (std::size_t j = 0; j <= i; ++j) val[static_cast<std::size_t>(rank[j])] = 0.0;
  if (second) {
    for (std::size_t j = 0; j <= i; ++j) val2[static_cast<std::size_t>(rank[j])] = 0.0;
  }
  double s = 0.0, dd = 0.0;
  if (kind == SweepKind::gradient) {
    for (std::size_t j = i + 1; j < N; ++j) {
      const double dij = drow[j - i - 1];
      const double w = weight(dij);
      const double r = dist[static_cast<std::size_t>(pos[j])] - dij;
      val[static_cast<std::size_t>(rank[j])] = w * r;
      if (second) val2[static_cast<std::size_t>(rank[j])] = w;
      s += w * r * r;
      dd += w * dij * dij;
    }
  } else {
    // No distance is subtracted here: t is the direction summed along the path, so the edge sums
    // give the Hessian product.
    for (std::size_t j = i + 1; j < N; ++j) {
      const double w = weight(drow[j - i - 1]);
      const double t = dist[static_cast<std::size_t>(pos[j])];
      val[static_cast<std::size_t>(rank[j])] = w * t;
      s += w * t * t;
    }
  }
  out.sum += s;
  out.data += dd;
  const auto ri = static_cast<std::int32_t>(rank[i]);
  accumulate(val, scratch.pre, ri, first);
  if (second) accumulate(val2, scratch.pre2, ri, second);
}

// Adds to each edge the row's values summed over the points on the far side from point
// rank ri.
void CondensedSweep::accumulate(const std::vector<double>& val, std::vector<double>& pre,
                                std::int32_t ri, double* out) const {
  const std::size_t N = val.size();
  pre[0] = 0.0;
  for (std::size_t r = 0; r < N; ++r) pre[r + 1] = pre[r] + val[r];
  const double total = pre[N];
  const std::int32_t* lo = L_.lo.data();
  const std::int32_t* hi = L_.hi.data();
  for (std::size_t e = 0; e < L_.e; ++e) {
    const double below =
        pre[static_cast<std::size_t>(hi[e])] - pre[static_cast<std::size_t>(lo[e])];
    // With values 0, 0, 5, 7 by rank, ri = 1 and the interval [1, 3), below is 5 and the total 12;
    // point i is inside, so the edge gets the 7 from outside.
    const bool inside = lo[e] <= ri && ri < hi[e];
    out[e] += inside ? total - below : below;
  }
}

}  // namespace kelvaran
