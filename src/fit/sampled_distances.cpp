/*
 * Fills out[p] with the distance of each listed pair, either by asking a DistanceSource pair by
 * pair or by breadth-first searches over a graph. Both entry points check every id before writing
 * to out, then cut the work into blocks for run_blocks. The graph path first sorts the pairs into
 * groups that share one end, so that one search answers a whole group. A pair belongs to exactly
 * one group and a group to one block, so threads write disjoint entries of out and need no lock.
 */
#include "fit/sampled_distances.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel/block_scheduler.hpp"

namespace kelvaran {

namespace {

// Upper limit on blocks, whatever the thread count. Block b covers items count * b / blocks up to
// count * (b + 1) / blocks: with 130 pairs, block 0 takes 0 and 1, block 31 takes 62 to 64.
constexpr std::size_t kBlocks = 64;

// Ids are compared in their own width, before any cast to int32: a 64-bit id of 4294967297 is
// rejected here, where a narrowing cast would turn it into 1. The first bad pair in input order is
// the one reported.
template <typename Id>
void check_ids(const Id* i, const Id* j, std::size_t count, std::int32_t n) {
  for (std::size_t p = 0; p < count; ++p) {
    for (const Id id : {i[p], j[p]}) {
      if (id < 0 || id >= n) {
        throw std::invalid_argument("pair " + std::to_string(p) + ": point " + std::to_string(id) +
                                    " is out of range for " + std::to_string(n) + " points");
      }
    }
    if (i[p] == j[p]) {
      throw std::invalid_argument("pair " + std::to_string(p) + " joins point " +
                                  std::to_string(i[p]) + " to itself");
    }
  }
}

}  // namespace

template <typename Id>
void source_pair_distances(DistanceSource& source, bool concurrent_reads, const Id* i, const Id* j,
                           std::size_t count, double* out, int threads) {
  if (threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  check_ids(i, j, count, source.size());
  // At least one block, so the divisions below never divide by zero; with no pairs that block's
  // range is empty.
  const std::size_t blocks = std::max<std::size_t>(1, std::min(kBlocks, count));
  run_blocks(blocks, concurrent_reads ? threads : 1, [&](std::size_t b, std::size_t) {
    for (std::size_t p = count * b / blocks; p < count * (b + 1) / blocks; ++p) {
      out[p] = source.distance(static_cast<std::int32_t>(i[p]), static_cast<std::int32_t>(j[p]));
    }
  });
}

template <typename Id>
void graph_pair_distances_by_search(std::int32_t n, const std::int64_t* offsets,
                                    const std::int32_t* targets, std::size_t target_count,
                                    const Id* i, const Id* j, std::size_t count, double* out,
                                    int threads, const InterruptCheck& check) {
  if (threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  // Built only for its checks, and before the searches below walk the raw offsets and targets.
  const GraphSource validated(n, offsets, targets, target_count);  // throws on a bad graph
  check_ids(i, j, count, n);
  const auto N = static_cast<std::size_t>(n);
  // each pair goes to the group of its end with more pairs (the smaller id on a tie)
  std::vector<std::size_t> degree(N, 0);
  // Repeated pairs count each time, so degree is the number of pairs at a vertex, not of distinct
  // partners.
  for (std::size_t p = 0; p < count; ++p) {
    ++degree[static_cast<std::size_t>(i[p])];
    ++degree[static_cast<std::size_t>(j[p])];
  }
  std::vector<std::int32_t> source(count);
  std::vector<std::size_t> offset(N + 1, 0);
  for (std::size_t p = 0; p < count; ++p) {
    const auto a = static_cast<std::size_t>(i[p]), b = static_cast<std::size_t>(j[p]);
    // For pairs (3,5), (4,5) and (1,5), vertex 5 has degree 3 and the others 1, so all three go to
    // 5 and one search serves them.
    const bool from_a = degree[a] > degree[b] || (degree[a] == degree[b] && a < b);
    source[p] = static_cast<std::int32_t>(from_a ? a : b);
    // Counted one slot late, so that the running sum below leaves group v in members[offset[v]] up
    // to members[offset[v + 1]].
    ++offset[static_cast<std::size_t>(source[p]) + 1];
  }
  degree = {};
  for (std::size_t v = 0; v < N; ++v) offset[v + 1] += offset[v];
  std::vector<std::size_t> members(count);
  {
    // A moving copy of the group starts: offset itself must stay intact, as the searches read it.
    std::vector<std::size_t> at(offset.begin(), offset.end() - 1);
    for (std::size_t p = 0; p < count; ++p) members[at[static_cast<std::size_t>(source[p])]++] = p;
  }
  std::vector<std::int32_t> groups;
  for (std::size_t v = 0; v < N; ++v) {
    if (offset[v + 1] > offset[v]) groups.push_back(static_cast<std::int32_t>(v));
  }
  const std::size_t blocks = std::max<std::size_t>(1, std::min(kBlocks, groups.size()));
  // Once before the searches: the calling thread may run no group at all when the others
  // are quicker.
  if (check) check();
  std::atomic<bool> stop{false};
  run_blocks(blocks, threads, [&](std::size_t b, std::size_t th) {
    std::vector<std::int32_t> hops(N, -1), queue;
    // Stamping with the search number spares clearing this array between groups: marks of earlier
    // searches never equal the current one.
    std::vector<std::uint32_t> wanted(N, 0);  // the search (1-based) whose partner a vertex is
    std::uint32_t search = 0;
    for (std::size_t g = groups.size() * b / blocks; g < groups.size() * (b + 1) / blocks; ++g) {
      // Once a check has thrown, the other blocks give up at their next group instead of finishing
      // their share.
      if (stop.load(std::memory_order_relaxed)) return;
      if (th == 0 && check) {
        try {
          check();
        } catch (...) {
          stop = true;
          throw;
        }
      }
      const auto s = static_cast<std::size_t>(groups[g]);
      ++search;
      std::size_t remaining = 0;
      for (std::size_t q = offset[s]; q < offset[s + 1]; ++q) {
        const std::size_t p = members[q];
        const auto other =
            static_cast<std::size_t>(static_cast<std::size_t>(i[p]) == s ? j[p] : i[p]);
        // A partner named by several pairs counts once. Otherwise remaining could not reach 0, and
        // the search would run through the whole component.
        if (wanted[other] != search) {
          wanted[other] = search;
          ++remaining;
        }
      }
      // The old queue lists exactly the vertices the last search reached, so only those are reset.
      // This must come before the queue is refilled.
      for (const std::int32_t v : queue) hops[static_cast<std::size_t>(v)] = -1;
      queue.assign(1, static_cast<std::int32_t>(s));
      hops[s] = 0;
      // Ends when every partner is reached, or when the queue runs dry because some partner has no
      // path from s. The queue grows inside the loop, hence the index.
      for (std::size_t head = 0; head < queue.size() && remaining > 0; ++head) {
        const std::int32_t v = queue[head];
        const std::int32_t next = hops[static_cast<std::size_t>(v)] + 1;
        for (std::int64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
          const auto u = static_cast<std::size_t>(targets[e]);
          // The first visit gives the smallest hop count, so later edges to u, including repeated
          // edges and loops, change nothing and remaining drops once per partner.
          if (hops[u] >= 0) continue;
          hops[u] = next;
          queue.push_back(static_cast<std::int32_t>(u));
          if (wanted[u] == search) --remaining;
        }
      }
      // Every pair of the group is answered here, duplicates included. A partner still at -1 was
      // not reached although the search exhausted its queue.
      for (std::size_t q = offset[s]; q < offset[s + 1]; ++q) {
        const std::size_t p = members[q];
        const auto other =
            static_cast<std::size_t>(static_cast<std::size_t>(i[p]) == s ? j[p] : i[p]);
        out[p] = hops[other] < 0 ? std::numeric_limits<double>::infinity()
                                 : static_cast<double>(hops[other]);
      }
    }
  });
}

// The template bodies are in this source file, so each id type that callers use has to be
// instantiated here.
template void source_pair_distances(DistanceSource&, bool, const std::int32_t*, const std::int32_t*,
                                    std::size_t, double*, int);
template void source_pair_distances(DistanceSource&, bool, const std::int64_t*, const std::int64_t*,
                                    std::size_t, double*, int);
template void graph_pair_distances_by_search(std::int32_t, const std::int64_t*, const std::int32_t*,
                                             std::size_t, const std::int32_t*, const std::int32_t*,
                                             std::size_t, double*, int, const InterruptCheck&);
template void graph_pair_distances_by_search(std::int32_t, const std::int64_t*, const std::int32_t*,
                                             std::size_t, const std::int64_t*, const std::int64_t*,
                                             std::size_t, double*, int, const InterruptCheck&);

}  // namespace kelvaran
