/*
 * Scores how well path lengths in a tree rank each point's graph neighbours. The public function
 * validates the graph, packs the cleaned neighbour lists into one array, picks the rows and
 * spreads them over run_blocks. For each row, row_precision walks the tree shortest path first and
 * turns the distances it meets into one average precision. Workers share only read-only inputs and
 * write separate slots, which are summed afterwards.
 */
#include "ranking/mean_average_precision.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/random_source.hpp"
#include "parallel/block_scheduler.hpp"

namespace kelvaran {

namespace {

constexpr std::size_t kRowsPerBlock = 32;

// One worker's buffers, kept from row to row so that a row costs the size of its ball and not of
// the tree. Between rows `dist` is all infinity, `is_near` all 0 and `heap` empty; row_precision
// relies on this and restores it.
struct RowScratch {
  using Item = std::pair<double, std::int32_t>;
  std::vector<std::int32_t> near;
  std::vector<double> near_distance;
  std::vector<double> ball;
  std::vector<double> dist;
  std::vector<char> is_near;
  // Entry j counts the ball points farther than neighbour distance j - 1 and no farther than
  // distance j.
  std::vector<std::size_t> at_most;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  // The vertices whose `dist` has left infinity, each listed once, so the reset visits no others.
  std::vector<std::int32_t> touched;
};

// Average precision of row u, whose distinct neighbours other than u are scratch.near.
double row_precision(const WeightedTree& tree, std::int32_t u, RowScratch& s) {
  const auto vertices = static_cast<std::size_t>(tree.vertex_count());
  if (s.dist.size() != vertices) {
    s.dist.assign(vertices, std::numeric_limits<double>::infinity());
    s.is_near.assign(vertices, 0);
  }
  for (const std::int32_t v : s.near) s.is_near[static_cast<std::size_t>(v)] = 1;
  s.near_distance.clear();
  s.ball.clear();
  s.touched.clear();
  s.dist[static_cast<std::size_t>(u)] = 0;
  s.touched.push_back(u);
  s.heap.emplace(0.0, u);
  // Stays infinite until the last neighbour is settled, then becomes that neighbour's distance.
  double radius = std::numeric_limits<double>::infinity();
  while (!s.heap.empty()) {
    const auto [d, v] = s.heap.top();
    // Strict, so points tied with the farthest neighbour still enter the ball and count in its
    // rank.
    if (d > radius) break;
    s.heap.pop();
    const auto x = static_cast<std::size_t>(v);
    if (d > s.dist[x]) continue;
    // Internal vertices are walked through but not ranked.
    if (v != u && v < tree.n_points) {
      s.ball.push_back(d);
      if (s.is_near[x]) {
        s.near_distance.push_back(d);
        if (s.near_distance.size() == s.near.size()) radius = d;
      }
    }
    for (std::size_t e = tree.offset[x]; e < tree.offset[x + 1]; ++e) {
      const auto y = static_cast<std::size_t>(tree.neighbour[e]);
      const double through = d + tree.length[static_cast<std::size_t>(tree.edge_of[e])];
      // Strict, so an edge of length 0 does not push the vertex the walk came from again. Settling
      // in ascending order needs lengths that are not negative.
      if (through < s.dist[y]) {
        if (std::isinf(s.dist[y])) s.touched.push_back(tree.neighbour[e]);
        s.dist[y] = through;
        s.heap.emplace(through, tree.neighbour[e]);
      }
    }
  }
  while (!s.heap.empty()) s.heap.pop();
  for (const std::int32_t v : s.touched) {
    s.dist[static_cast<std::size_t>(v)] = std::numeric_limits<double>::infinity();
  }
  for (const std::int32_t v : s.near) s.is_near[static_cast<std::size_t>(v)] = 0;

  // near_distance ascends, as the walk settles vertices in order of path length.
  const std::vector<double>& near = s.near_distance;
  s.at_most.assign(near.size(), 0);
  // Counts each ball point at the first neighbour distance that reaches it. With neighbours at 1,
  // 2, 2 and a ball of 1, 1.5, 2, 2, 2 the counts are 1, 4, 0.
  for (const double d : s.ball) {
    const auto j =
        static_cast<std::size_t>(std::lower_bound(near.begin(), near.end(), d) - near.begin());
    if (j < near.size()) ++s.at_most[j];
  }
  double precision = 0;
  std::size_t ranked = 0;
  for (std::size_t j = 0; j < near.size(); ++j) {
    ranked += s.at_most[j];
    // Tied neighbours all count as hits. In the same example hits are 1, 3, 3 and ranked is 1, 5,
    // 5, so the precision is (1 + 3/5 + 3/5) / 3, about 0.73. `ranked` is at least 1 because the
    // ball contains the neighbour itself.
    const auto hits = std::upper_bound(near.begin(), near.end(), near[j]) - near.begin();
    precision += static_cast<double>(hits) / static_cast<double>(ranked);
  }
  return precision / static_cast<double>(near.size());
}

}  // namespace

MapScore tree_mean_average_precision(const WeightedTree& tree,
                                     const std::vector<std::int64_t>& offset,
                                     const std::vector<std::int32_t>& target, std::size_t sample,
                                     std::uint32_t seed, unsigned threads,
                                     const InterruptCheck& interrupted) {
  const auto n = static_cast<std::size_t>(tree.n_points);
  // The size test comes first so that front() and back() have an element to read. Starting at 0
  // and never falling also rules out negative offsets, which the later casts to size_t depend on.
  if (offset.size() != n + 1 || offset.front() != 0 ||
      static_cast<std::uint64_t>(offset.back()) != target.size() ||
      !std::is_sorted(offset.begin(), offset.end())) {
    throw std::invalid_argument(
        "neighbour offsets must rise from 0 to the number of targets in N + 1 steps");
  }
  if (threads == 0) throw std::invalid_argument("threads must be at least 1");
  for (const std::int32_t t : target) {
    if (t < 0 || static_cast<std::size_t>(t) >= n) {
      throw std::invalid_argument("neighbour " + std::to_string(t) + " is not a point (0.." +
                                  std::to_string(n - 1) + ")");
    }
  }
  // Distinct neighbours other than the row itself, per point.
  std::vector<std::size_t> first(n + 1, 0);
  std::vector<std::int32_t> near;
  near.reserve(target.size());
  for (std::size_t u = 0; u < n; ++u) {
    const std::size_t from = near.size();
    for (auto e = static_cast<std::size_t>(offset[u]); e < static_cast<std::size_t>(offset[u + 1]);
         ++e) {
      if (static_cast<std::size_t>(target[e]) != u) near.push_back(target[e]);
    }
    // Sorts and dedupes only the tail added for u, leaving earlier rows in place. Targets 3, 2, 3,
    // 0 of point 2 become 0, 3, found at near[first[2]] up to near[first[3]].
    std::sort(near.begin() + static_cast<std::ptrdiff_t>(from), near.end());
    near.erase(std::unique(near.begin() + static_cast<std::ptrdiff_t>(from), near.end()),
               near.end());
    first[u + 1] = near.size();
  }
  std::vector<std::int32_t> rows;
  for (std::size_t u = 0; u < n; ++u) {
    if (first[u + 1] > first[u]) rows.push_back(static_cast<std::int32_t>(u));
  }
  if (rows.empty()) throw std::invalid_argument("the graph has no edge between distinct points");
  MapScore score;
  // Taken before sampling shrinks `rows`, since the standard error needs the full count.
  score.eligible = rows.size();
  if (sample != 0 && sample < rows.size()) {
    RandomEngine rng(seed);
    // A partial shuffle: step k swaps a row from slots k onwards into slot k, so no row is drawn
    // twice. Taking 2 of 5 rows draws among 5, then among 4.
    for (std::size_t k = 0; k < sample; ++k) {
      const auto left = static_cast<std::uint32_t>(rows.size() - k);
      const std::size_t pick = k + (left < 2 ? 0 : draw_below(rng, left));
      std::swap(rows[k], rows[pick]);
    }
    rows.resize(sample);
    std::sort(rows.begin(), rows.end());
  }
  score.rows = rows.size();

  std::vector<double> precision(rows.size());
  // Rounds up: 70 rows make 3 blocks, the last holding 6.
  const std::size_t blocks = (rows.size() + kRowsPerBlock - 1) / kRowsPerBlock;
  // Capped so the cast cannot turn negative, which thread_count would read as a request for one
  // thread per hardware thread.
  const int requested = static_cast<int>(std::min<unsigned>(threads, 1u << 16));
  // Sized with the same arguments run_blocks uses, so every worker index has its own scratch.
  std::vector<RowScratch> scratch(thread_count(requested, blocks));
  run_blocks(
      blocks, requested,
      [&](std::size_t b, std::size_t worker) {
        RowScratch& s = scratch[worker];
        const std::size_t end = std::min(rows.size(), (b + 1) * kRowsPerBlock);
        for (std::size_t r = b * kRowsPerBlock; r < end; ++r) {
          const auto u = static_cast<std::size_t>(rows[r]);
          s.near.assign(near.begin() + static_cast<std::ptrdiff_t>(first[u]),
                        near.begin() + static_cast<std::ptrdiff_t>(first[u + 1]));
          precision[r] = row_precision(tree, rows[r], s);
        }
      },
      interrupted);

  // Summed in row order after the threads are done, so rounding is the same for any thread count.
  double total = 0;
  for (const double p : precision) total += p;
  const auto k = static_cast<double>(rows.size());
  score.mean = total / k;
  if (score.rows == score.eligible) return score;
  if (score.rows < 2) {
    score.standard_error = std::numeric_limits<double>::quiet_NaN();
    return score;
  }
  double square = 0;
  for (const double p : precision) square += (p - score.mean) * (p - score.mean);
  const double variance = square / (k - 1);
  // The first factor shrinks the error as the sample nears the whole. For 25 of 100 rows with
  // variance 0.04 it is sqrt(0.75 * 0.04 / 25), about 0.035.
  score.standard_error = std::sqrt((1 - k / static_cast<double>(score.eligible)) * variance / k);
  return score;
}

}  // namespace kelvaran
