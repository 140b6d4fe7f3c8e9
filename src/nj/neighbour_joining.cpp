/*
 * Builds a neighbour-joining tree by repeatedly joining the pair of least Q = factor * d - r(i) -
 * r(j), where r is a node's row sum and factor the number of active nodes less 2. Joiner's
 * constructor reserves memory, expands the distances to a square matrix and gives each node a
 * short list of good partners; run() then alternates choose() and join() until two nodes remain,
 * and sorts the edges. Worker threads serve the set-up passes, while the joins run on the calling
 * thread. Lists store partners without their Q, because each join changes the row sums and the
 * factor.
 */
#include "nj/neighbour_joining.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel/worker_threads.hpp"

namespace kelvaran {
namespace {

// 2 MiB, the unit the matrix is aligned to and its size rounded up to.
constexpr std::size_t huge_page = std::size_t{1} << 21;
// Stands for no cached best: births count up from 0, so alive() finds no slot with this one.
constexpr std::uint32_t no_birth = std::numeric_limits<std::uint32_t>::max();

// Asks the kernel's own estimate first, then the count of free pages; if neither can be had, it
// returns the largest size, which lets any request pass.
std::size_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) {
      // The label is 13 characters long and the figure is in KiB: 1000 becomes 1,024,000 bytes.
      return static_cast<std::size_t>(std::stoull(line.substr(13))) * 1024;
    }
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && size > 0)
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(size);
  return std::numeric_limits<std::size_t>::max();
}

std::string gib(std::size_t bytes) {
  std::ostringstream text;
  text.precision(3);
  text << static_cast<double>(bytes) / static_cast<double>(std::size_t{1} << 30) << " GiB";
  return text.str();
}

// ceil(sqrt(n)), exactly.
std::int32_t top_hit_count(std::int32_t n) {
  // The floating-point root is only a first guess that the two loops correct: for 10 it gives 3,
  // and 3 * 3 < 10 raises it to 4; for 9 it stays at 3.
  auto m = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  while (m * m < n) ++m;
  while (m > 1 && (m - 1) * (m - 1) >= n) --m;
  return static_cast<std::int32_t>(std::max<std::int64_t>(m, 1));
}

// The matrix comes from posix_memalign, so it must go back through free and not delete[].
struct FreeDeleter {
  void operator()(double* p) const { std::free(p); }
};

// Rows in rounds, each round striped over the threads, the interrupt checked between rounds on
// the calling thread; row_task(thread, row) must touch only what its row owns.
void for_rows(std::int32_t rows, int threads,
              const std::function<void(int, std::int32_t)>& row_task,
              const InterruptCheck& interrupt) {
  // Rounds are long enough to give each thread about 16 rows, yet few enough for regular interrupt
  // checks: 1000 rows on 4 threads go in rounds of 64.
  const std::int32_t round = std::max<std::int32_t>(threads * 16, rows / 32 + 1);
  for (std::int32_t first = 0; first < rows; first += round) {
    if (interrupt) interrupt();
    const std::int32_t last = std::min<std::int32_t>(rows, first + std::min(round, rows - first));
    if (threads == 1) {
      for (std::int32_t i = first; i < last; ++i) row_task(0, i);
      continue;
    }
    std::vector<std::function<void()>> tasks;
    for (int t = 0; t < threads; ++t) {
      // t, first and last are copied because t changes while the tasks are still being collected.
      tasks.emplace_back([&, t, first, last] {
        // With 3 threads, thread 1 takes rows 1, 4, 7 and so on. Striping evens out passes whose
        // rows differ in length, such as the copy of the upper triangle.
        for (std::int32_t i = first + t; i < last; i += threads) row_task(t, i);
      });
    }
    run_on_threads(std::move(tasks));
  }
}

// A list entry: a partner's slot and the birth it had when listed. Once the slot is reborn the two
// no longer match and alive() rejects the hit.
struct Hit {
  std::int32_t slot;
  std::uint32_t birth;
};

using Candidate = std::pair<double, std::int32_t>;

// The state of one run. Each active node lives in a slot, the joined node taking the lower
// slot of its pair; a slot's birth tells a hit on the node that lived there before from one
// on the node that lives there now.
class Joiner {
 public:
  // The order matters: allocate() refuses an oversized run before the matrix is touched, and
  // first_lists() comes last because it reads the row sums, births and active slots. For 100
  // points m is 10 and cap 20, so a scanned list has room for 10 later offers; for 2 points m is
  // held to the single partner there is.
  Joiner(std::int32_t n, const double* condensed, const NeighbourJoiningOptions& options)
      : n_(n),
        threads_(std::max(1, std::min(options.n_threads, n))),
        m_(std::min(top_hit_count(n), n - 1)),
        cap_(2 * m_),
        interrupt_(options.interrupt) {
    allocate(options.memory_limit);
    build_square(condensed);
    vertex_.resize(n);
    birth_.assign(n, 0);
    fresh_.assign(n, 0);
    active_.resize(n);
    for (std::int32_t i = 0; i < n; ++i) {
      vertex_[i] = i;
      active_[i] = i;
    }
    live_.assign(n, 1);
    values_.assign(n, 0.0);
    first_lists();
  }

  JoinedTree run() {
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    std::vector<double> lengths;
    edges.reserve(2 * static_cast<std::size_t>(n_));
    // Points keep the ids 0..n-1 and each join takes the next one, so a new vertex is larger than
    // both nodes it joins and edges come out as (smaller, larger).
    std::int64_t next_vertex = n_;
    while (active_.size() > 2) {
      if (interrupt_) interrupt_();
      const auto [a, b] = choose();
      join(a, b, next_vertex, edges, lengths);
      ++next_vertex;
    }
    if (active_.size() == 2) {
      const std::int32_t x = active_[0];
      const std::int32_t y = active_[1];
      edges.emplace_back(std::min(vertex_[x], vertex_[y]), std::max(vertex_[x], vertex_[y]));
      // Later distances can be negative, so the last edge is clamped as the lengths in join() are.
      lengths.push_back(std::max(0.0, at(x, y)));
    }
    // Sorts indices rather than edges, so that each length follows its edge.
    std::vector<std::size_t> order(edges.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t p, std::size_t q) { return edges[p] < edges[q]; });
    JoinedTree tree;
    for (const std::size_t k : order) {
      tree.pairs.push_back(edges[k].first);
      tree.pairs.push_back(edges[k].second);
      tree.lengths.push_back(lengths[k]);
    }
    return tree;
  }

 private:
  // Adds up the matrix, the lists and the smaller arrays, and throws before allocating if the sum
  // overflows or exceeds the limit. For 10,000 points the matrix takes 800 MB and the lists, at
  // 200 hits of 8 bytes each, 16 MB.
  void allocate(std::size_t limit) {
    const auto n = static_cast<std::size_t>(n_);
    std::size_t cells = 0;
    std::size_t bytes = 0;
    std::size_t hits = 0;
    std::size_t list_bytes = 0;
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, n, &cells) ||
        __builtin_mul_overflow(cells, sizeof(double), &bytes) ||
        __builtin_mul_overflow(n, static_cast<std::size_t>(cap_), &hits) ||
        __builtin_mul_overflow(hits, sizeof(Hit), &list_bytes) ||
        __builtin_add_overflow(bytes, list_bytes, &total) ||
        __builtin_add_overflow(
            total,
            n * 64 + static_cast<std::size_t>(threads_) * 16 * static_cast<std::size_t>(cap_),
            &total) ||
        bytes > std::numeric_limits<std::size_t>::max() - huge_page) {
      throw std::invalid_argument("neighbour joining of " + std::to_string(n_) +
                                  " points needs more memory than can be addressed");
    }
    // A limit of 0 means that the system is asked how much is available.
    const std::size_t available = limit != 0 ? limit : available_memory();
    if (total > available) {
      throw std::invalid_argument("neighbour joining of " + std::to_string(n_) + " points needs " +
                                  gib(total) + " of working memory, more than the " +
                                  gib(available) + " available");
    }
    void* p = nullptr;
    // Rounded up to whole 2 MiB units, so that the last rows can lie on a huge page too.
    const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    if (posix_memalign(&p, huge_page, rounded) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // The column write of each join touches every row: with 4 KiB pages that is a TLB miss
    // per row on a large matrix.
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    matrix_.reset(static_cast<double*>(p));
    lists_.resize(hits);
    list_size_.assign(n, 0);
    r_.assign(n, 0.0);
    best_slot_.assign(n, 0);
    best_birth_.assign(n, no_birth);
    best_d_.assign(n, 0.0);
    buffers_.assign(static_cast<std::size_t>(threads_), std::vector<Candidate>());
  }

  double* row(std::int32_t i) { return matrix_.get() + static_cast<std::size_t>(i) * n_; }
  double at(std::int32_t i, std::int32_t j) { return row(i)[j]; }

  // Three passes in a fixed order: the upper triangle from the condensed input, the lower one
  // mirrored from it, then the row sums over complete rows.
  void build_square(const double* condensed) {
    const auto n = static_cast<std::size_t>(n_);
    // One cell per row, so threads never share one; the scan afterwards reports the lowest faulty
    // row whatever the thread count.
    std::vector<std::int32_t> bad(n, -1);
    for_rows(
        n_, threads_,
        [&](int, std::int32_t i) {
          const auto ui = static_cast<std::size_t>(i);
          // Row i starts after the rows before it: with 5 points row 1 begins at 5 - 1 = 4, just
          // past the four distances of row 0.
          const double* from = condensed + ui * n - ui * (ui + 1) / 2;
          double* to = row(i);
          to[i] = 0.0;
          for (std::size_t j = ui + 1; j < n; ++j) {
            const double v = from[j - ui - 1];
            // Written as a negated comparison so that NaN, which fails every comparison, is caught
            // too.
            if (!(v >= 0.0) || std::isinf(v)) {
              if (bad[ui] < 0) bad[ui] = static_cast<std::int32_t>(j);
            }
            // Stored even when bad, because the error message reads the value back from the
            // matrix.
            to[j] = v;
          }
        },
        interrupt_);
    for (std::int32_t i = 0; i < n_; ++i) {
      if (bad[static_cast<std::size_t>(i)] >= 0) {
        const std::int32_t j = bad[static_cast<std::size_t>(i)];
        std::ostringstream text;
        text << "distances must be finite and non-negative; d(" << i << ", " << j << ") is "
             << at(i, j);
        throw std::invalid_argument(text.str());
      }
    }
    // The lower triangle in tiles, so that both sides of each copy stay in cache.
    constexpr std::int32_t tile = 64;
    // Rounded up: 70 points make 2 blocks, the second holding 6 rows. Each task writes below the
    // diagonal in its own rows and reads above it, where this pass writes nothing, so tasks do not
    // disturb each other.
    const std::int32_t blocks = (n_ + tile - 1) / tile;
    for_rows(
        blocks, threads_,
        [&](int, std::int32_t ib) {
          const std::int32_t i_end = std::min(n_, (ib + 1) * tile);
          for (std::int32_t jb = 0; jb <= ib; ++jb) {
            const std::int32_t j_end = std::min(n_, (jb + 1) * tile);
            for (std::int32_t i = ib * tile; i < i_end; ++i) {
              double* to = row(i);
              for (std::int32_t j = jb * tile; j < std::min(j_end, i); ++j) to[j] = at(j, i);
            }
          }
        },
        interrupt_);
    for_rows(
        n_, threads_,
        [&](int, std::int32_t i) {
          const double* d = row(i);
          double sum = 0.0;
          for (std::int32_t j = 0; j < n_; ++j) sum += d[j];
          r_[static_cast<std::size_t>(i)] = sum;
        },
        interrupt_);
  }

  // Q(i, j) but for the factor's sign: the same value whichever way round the pair is named.
  double q(std::int32_t i, std::int32_t j, double d) const {
    const double rs = i < j ? r_[static_cast<std::size_t>(i)] + r_[static_cast<std::size_t>(j)]
                            : r_[static_cast<std::size_t>(j)] + r_[static_cast<std::size_t>(i)];
    return factor_ * d - rs;
  }

  // Whether the pair (i, j) at value qa comes before the pair (k, l) at value qb.
  static bool before(double qa, std::int32_t i, std::int32_t j, double qb, std::int32_t k,
                     std::int32_t l) {
    // Ties go to the lexically lowest pair, which makes the choice independent of the order in
    // which pairs are met.
    if (qa != qb) return qa < qb;
    const auto first = std::minmax(i, j);
    const auto second = std::minmax(k, l);
    return first < second;
  }

  // True only if the slot is active and still holds the node the hit was made for.
  bool alive(std::int32_t slot, std::uint32_t birth) const {
    return live_[static_cast<std::size_t>(slot)] != 0 &&
           birth_[static_cast<std::size_t>(slot)] == birth;
  }

  bool has_best(std::int32_t i) const {
    return alive(best_slot_[static_cast<std::size_t>(i)], best_birth_[static_cast<std::size_t>(i)]);
  }

  // The cached distance stays right while both nodes live, but the row sums and the factor move
  // with each join, so Q is worked out afresh.
  double best_q(std::int32_t i) const {
    return q(i, best_slot_[static_cast<std::size_t>(i)], best_d_[static_cast<std::size_t>(i)]);
  }

  void set_best(std::int32_t i, std::int32_t j, double d) {
    const auto ui = static_cast<std::size_t>(i);
    best_slot_[ui] = j;
    best_birth_[ui] = birth_[static_cast<std::size_t>(j)];
    best_d_[ui] = d;
  }

  // i's list from a full scan of its row: the m partners of least Q, best first, kept in a
  // bounded max-heap so that most candidates cost one comparison.
  void scan_row(std::int32_t i, std::vector<Candidate>& heap) {
    heap.clear();
    const double* d = row(i);
    const auto keep = static_cast<std::size_t>(m_);
    for (const std::int32_t k : active_) {
      if (k == i) continue;
      // Comparing (Q, slot) breaks ties as before() does: for a fixed i, a lower partner slot also
      // makes the lower pair.
      const Candidate c(q(i, k, d[k]), k);
      if (heap.size() < keep) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end());
      } else if (c < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = c;
        std::push_heap(heap.begin(), heap.end());
      }
    }
    std::sort_heap(heap.begin(), heap.end());
    Hit* list = lists_.data() + static_cast<std::size_t>(i) * cap_;
    for (std::size_t k = 0; k < heap.size(); ++k) {
      list[k] = Hit{heap[k].second, birth_[static_cast<std::size_t>(heap[k].second)]};
    }
    list_size_[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(heap.size());
    if (!heap.empty()) set_best(i, heap[0].second, d[heap[0].second]);
  }

  void first_lists() {
    // Must be set before the scans, since q() reads it.
    factor_ = static_cast<double>(n_ - 2);
    for_rows(
        n_, threads_,
        [&](int t, std::int32_t i) { scan_row(i, buffers_[static_cast<std::size_t>(t)]); },
        interrupt_);
  }

  // i's best partner over its live hits (and its cached best), dropping the dead hits; a full
  // row scan when fewer than half the list's length remain.
  void refresh(std::int32_t i) {
    const auto ui = static_cast<std::size_t>(i);
    Hit* list = lists_.data() + ui * cap_;
    const double* d = row(i);
    std::int32_t live = 0;
    std::int32_t best = -1;
    double best_value = 0.0;
    // The cached best may have been found by comparison with a new node and be absent from the
    // list, so it competes as well.
    if (has_best(i)) {
      best = best_slot_[ui];
      best_value = q(i, best, d[best]);
    }
    for (std::int32_t k = 0; k < list_size_[ui]; ++k) {
      const Hit hit = list[k];
      if (!alive(hit.slot, hit.birth)) continue;
      // Packs the live hits in place; live never passes k, so no unread hit is overwritten.
      list[live++] = hit;
      const double value = q(i, hit.slot, d[hit.slot]);
      if (best < 0 || before(value, i, hit.slot, best_value, i, best)) {
        best = hit.slot;
        best_value = value;
      }
    }
    list_size_[ui] = live;
    const auto others = static_cast<std::int32_t>(active_.size()) - 1;
    // With m = 10 and enough nodes left, 5 live hits are kept but 4 force a scan. Near the end the
    // number of other nodes takes the place of m.
    if (2 * live < std::min(m_, others) || best < 0) {
      scan_row(i, buffers_[0]);
      return;
    }
    set_best(i, best, d[best]);
  }

  // Below this many nodes an exhaustive search costs O(n^3) = O(m^3) in all, less than the
  // lists' upkeep, and keeps the last joins, where a list misses a larger share, exact.
  bool exhaustive() const { return active_.size() <= static_cast<std::size_t>(4 * m_); }

  std::pair<std::int32_t, std::int32_t> choose_exhaustively() {
    std::int32_t a = -1, b = -1;
    double best = 0.0;
    for (const std::int32_t i : active_) {
      const double* d = row(i);
      for (const std::int32_t j : active_) {
        // Visits each pair once, with the lower slot first.
        if (j <= i) continue;
        const double value = q(i, j, d[j]);
        if (a < 0 || before(value, i, j, best, a, b)) {
          a = i;
          b = j;
          best = value;
        }
      }
    }
    return {a, b};
  }

  // Returns the pair to join, lower slot first. Above the exhaustive threshold each node stands
  // for its cached best pair, and only the nodes that could win are re-evaluated.
  std::pair<std::int32_t, std::int32_t> choose() {
    if (exhaustive()) return choose_exhaustively();
    // Raised before use, so the initial 0 in fresh_ never counts as refreshed.
    ++round_;
    for (const std::int32_t i : active_) {
      if (!has_best(i)) {
        refresh(i);
        fresh_[static_cast<std::size_t>(i)] = round_;
      }
      // An upper bound on the least Q in the node's list: the cached partner may have been
      // overtaken since other row sums changed.
      values_[static_cast<std::size_t>(i)] = best_q(i);
    }
    for (;;) {
      std::int32_t i = active_[0];
      for (const std::int32_t k : active_) {
        const auto uk = static_cast<std::size_t>(k);
        const auto ui = static_cast<std::size_t>(i);
        if (before(values_[uk], k, best_slot_[uk], values_[ui], i, best_slot_[ui])) i = k;
      }
      const std::int32_t j = best_slot_[static_cast<std::size_t>(i)];
      bool settled = true;
      for (const std::int32_t x : {i, j}) {
        // The leading pair is accepted only when both its nodes were refreshed this round;
        // otherwise they are refreshed and the minimum is sought again. Each unsettled pass
        // refreshes at least one more node, so the loop ends.
        if (fresh_[static_cast<std::size_t>(x)] == round_) continue;
        settled = false;
        refresh(x);
        fresh_[static_cast<std::size_t>(x)] = round_;
        values_[static_cast<std::size_t>(x)] = best_q(x);
      }
      if (settled) return std::minmax(i, j);
    }
  }

  // The active slots stay ascending, so that each join walks its rows in order.
  void deactivate(std::int32_t b) {
    // The binary search relies on active_ being sorted and on b being present.
    active_.erase(std::lower_bound(active_.begin(), active_.end(), b));
    live_[static_cast<std::size_t>(b)] = 0;
  }

  // Appends a hit to k's list. A full list is first cleared of dead hits, and if it is still full
  // the new hit is dropped; join() compares live cached bests with the new node separately.
  void offer(std::int32_t k, Hit hit) {
    const auto uk = static_cast<std::size_t>(k);
    Hit* list = lists_.data() + uk * cap_;
    if (list_size_[uk] == cap_) {
      std::int32_t live = 0;
      for (std::int32_t e = 0; e < cap_; ++e) {
        if (alive(list[e].slot, list[e].birth)) list[live++] = list[e];
      }
      list_size_[uk] = live;
    }
    if (list_size_[uk] < cap_) list[list_size_[uk]++] = hit;
  }

  // Replaces a and b by a new node in slot a, updating distances and row sums in one pass over the
  // active nodes, then repairs the cached bests and lists unless the search is already exhaustive.
  void join(std::int32_t a, std::int32_t b, std::int64_t vertex,
            std::vector<std::pair<std::int64_t, std::int64_t>>& edges,
            std::vector<double>& lengths) {
    const auto ua = static_cast<std::size_t>(a);
    const auto ub = static_cast<std::size_t>(b);
    double* ra = row(a);
    const double* rb = row(b);
    const double dab = ra[b];
    // Rounding can leave a joined distance a hair below 0 on a tree metric.
    const double pair = std::max(0.0, dab);
    // Uses the factor and row sums from before the join. With d(a, b) = 4, row sums 20 and 16 and
    // 4 active nodes, la = 2 + 4 / 4 = 3 and lb = 1. The clamp keeps both lengths within 0 and the
    // pair's distance.
    const double la = std::clamp(0.5 * pair + (r_[ua] - r_[ub]) / (2.0 * factor_), 0.0, pair);
    const double lb = pair - la;
    edges.emplace_back(vertex_[ua], vertex);
    lengths.push_back(la);
    edges.emplace_back(vertex_[ub], vertex);
    lengths.push_back(lb);

    // Only the bookkeeping changes here; row b keeps its distances, which the loop below still
    // reads.
    deactivate(b);
    double sum = 0.0;
    for (const std::int32_t k : active_) {
      if (k == a) continue;
      const auto uk = static_cast<std::size_t>(k);
      // Read before ra[k] is overwritten. With distances 5 and 7 to the pair and d(a, b) = 4 the
      // new distance is 4, and k's row sum changes by 4 - 12 = -8.
      const double both = ra[k] + rb[k];
      const double dk = 0.5 * (both - dab);
      r_[uk] += dk - both;
      ra[k] = dk;
      // Both halves of the matrix are written, because scans read whole rows.
      row(k)[a] = dk;
      sum += dk;
    }
    r_[ua] = sum;
    vertex_[ua] = vertex;
    // From here on, hits and cached bests that point to the old node in slot a count as dead, so
    // this must precede the has_best() tests below.
    birth_[ua] = ++births_;
    factor_ = static_cast<double>(active_.size()) - 2.0;
    // The active count only falls and m is fixed, so the search stays exhaustive from now on and
    // the lists are not needed again. With 20 points m is 5 and that holds from the start.
    if (exhaustive()) return;

    // Every node compares its cached best with the new node; those whose best was joined
    // find a new one from their lists.
    stale_.clear();
    for (const std::int32_t k : active_) {
      if (k == a) continue;
      if (!has_best(k)) {
        stale_.push_back(k);
        continue;
      }
      // The new node is the only new partner k has, so one comparison brings its cached best up to
      // date.
      const double value = q(k, a, ra[k]);
      const std::int32_t p = best_slot_[static_cast<std::size_t>(k)];
      if (before(value, k, a, best_q(k), k, p)) set_best(k, a, ra[k]);
    }
    // The new node's distances are all new, so its list is built from a full scan.
    scan_row(a, buffers_[0]);
    const Hit self{a, birth_[ua]};
    const Hit* list = lists_.data() + ua * cap_;
    // Offers the new node to the partners it ranks best itself, so that their lists keep gaining
    // live hits.
    for (std::int32_t e = 0; e < list_size_[ua]; ++e) offer(list[e].slot, self);
    // Left until after the offers, so that these nodes can find the new one in their lists.
    for (const std::int32_t k : stale_) refresh(k);
  }

  std::int32_t n_;
  int threads_;
  std::int32_t m_;
  // Capacity of each list, and the stride between lists in lists_.
  std::int32_t cap_;
  InterruptCheck interrupt_;
  // The full n by n matrix, row by row. Rows and columns of inactive slots hold outdated values
  // and are not read.
  std::unique_ptr<double[], FreeDeleter> matrix_;
  std::vector<Hit> lists_;
  std::vector<std::int32_t> list_size_;
  // Sum of distances from each active node to the other active ones.
  std::vector<double> r_;
  std::vector<std::int32_t> best_slot_;
  std::vector<std::uint32_t> best_birth_;
  std::vector<double> best_d_;
  // One scan heap per thread; the joins use the first.
  std::vector<std::vector<Candidate>> buffers_;
  // Tree vertex now living in each slot, which differs from the slot number once a join has put a
  // new node there.
  std::vector<std::int64_t> vertex_;
  std::vector<std::uint32_t> birth_;
  // The round in which a node was last refreshed.
  std::vector<std::uint32_t> fresh_;
  std::vector<std::int32_t> active_;
  std::vector<char> live_;
  // Q of each node's cached best, filled in anew by choose() each round.
  std::vector<double> values_;
  std::vector<std::int32_t> stale_;
  std::uint32_t births_ = 0;
  std::uint32_t round_ = 0;
  // Active nodes less 2. It is at least 1 whenever join() divides by it, because run() stops
  // joining at two nodes.
  double factor_ = 0.0;
};

}  // namespace

// Checks the sizes and then hands over to Joiner, which reads condensed in place; the caller must
// keep it alive and unchanged meanwhile.
JoinedTree neighbour_joining(std::int32_t n, const double* condensed, std::size_t count,
                             const NeighbourJoiningOptions& options) {
  if (n < 1) {
    throw std::invalid_argument("neighbour joining needs at least 1 point, not " +
                                std::to_string(n));
  }
  if (options.n_threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  // Widened first, since the product overflows 32 bits for large n: 100,000 points have
  // 4,999,950,000 pairs.
  const auto un = static_cast<std::uint64_t>(n);
  const std::uint64_t pairs = un * (un - 1) / 2;
  if (count != pairs) {
    throw std::invalid_argument("the metric holds " + std::to_string(count) + " distances, but " +
                                std::to_string(n) + " points need " + std::to_string(pairs));
  }
  // A single point has no edges, and Joiner needs at least one partner per node.
  if (n == 1) return {};
  return Joiner(n, condensed, options).run();
}

}  // namespace kelvaran
