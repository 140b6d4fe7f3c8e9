/*
 * Answers distance queries between points from coordinate rows or from a graph's hop counts, and
 * fills condensed arrays, rows and pair lists through the common DistanceSource interface.
 * Coordinate distances are computed afresh per call from borrowed data. A graph query picks the
 * calling thread's slots, finds or starts a breadth-first search there, and advances it just far
 * enough to reach the other vertex. Threads share the adjacency arrays and the two counters, but
 * not search state.
 */
#include "metric/distance_sources.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/condensed_index.hpp"

namespace kelvaran {

CoordinateSource::CoordinateSource(const double* coordinates, std::int32_t n, std::int32_t d,
                                   PointMetric metric)
    : x_(coordinates), n_(n), d_(static_cast<std::size_t>(d)), metric_(metric) {
  if (n < 0 || d < 1) throw std::invalid_argument("coordinates need n >= 0 rows of d >= 1");
  if (metric_ != PointMetric::cosine) return;
  norms_.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < norms_.size(); ++i) {
    const double* a = x_ + i * d_;
    double s = 0.0;
    for (std::size_t k = 0; k < d_; ++k) s += a[k] * a[k];
    norms_[i] = std::sqrt(s);
    // The negated comparison also refuses a NaN norm, which `norms_[i] <= 0.0` would let through.
    if (!(norms_[i] > 0.0)) {
      throw std::invalid_argument("row " + std::to_string(i) +
                                  " has norm 0, so its cosine distance is undefined");
    }
  }
}

double CoordinateSource::distance(std::int32_t i, std::int32_t j) {
  const double* a = x_ + static_cast<std::size_t>(i) * d_;
  const double* b = x_ + static_cast<std::size_t>(j) * d_;
  double s = 0.0;
  switch (metric_) {
    case PointMetric::euclidean:
      for (std::size_t k = 0; k < d_; ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
      return std::sqrt(s);
    case PointMetric::manhattan:
      for (std::size_t k = 0; k < d_; ++k) s += std::abs(a[k] - b[k]);
      return s;
    case PointMetric::cosine:
      for (std::size_t k = 0; k < d_; ++k) s += a[k] * b[k];
      return std::max(0.0, 1.0 - s / (norms_[static_cast<std::size_t>(i)] *
                                      norms_[static_cast<std::size_t>(j)]));
  }
  return s;
}

namespace {

// Atomic because sources may be constructed on several threads at once. Pre-increment makes the
// first id 1, so the 0 in an empty cache entry matches no source.
std::atomic<std::uint64_t> graph_source_ids{0};

}  // namespace

GraphSource::GraphSource(std::int32_t n, const std::int64_t* offsets, const std::int32_t* targets,
                         std::size_t target_count)
    : n_(n), offsets_(offsets), targets_(targets), id_(++graph_source_ids) {
  if (n < 0) throw std::invalid_argument("a graph needs n >= 0 vertices");
  // offsets[0] is read even for n = 0, so the array needs n + 1 entries. With the ascending check
  // below, this bounds every offset by target_count, and the searches index targets_ without
  // further tests.
  if (offsets[0] != 0 || static_cast<std::uint64_t>(offsets[n]) != target_count) {
    throw std::invalid_argument("adjacency offsets must run from 0 to the number of targets");
  }
  for (std::int32_t v = 0; v < n; ++v) {
    if (offsets[v + 1] < offsets[v]) throw std::invalid_argument("adjacency offsets descend");
  }
  for (std::size_t k = 0; k < target_count; ++k) {
    if (targets[k] < 0 || targets[k] >= n) {
      throw std::invalid_argument("adjacency target " + std::to_string(targets[k]) +
                                  " is out of range");
    }
  }
}

GraphSource::Slots& GraphSource::own_slots() {
  // A thread's last few sources and its slots in each; ids are never reused, so an entry of a
  // source that is gone is never matched again.
  struct Entry {
    std::uint64_t id = 0;
    Slots* slots = nullptr;
  };
  static thread_local std::array<Entry, 4> cache;
  static thread_local std::size_t next = 0;
  for (const Entry& e : cache) {
    if (e.id == id_) return *e.slots;
  }
  Slots* made;
  {
    // The lock covers only the append. A deque's emplace_back leaves references to existing
    // elements valid, so pointers cached by other threads survive it, and each thread then uses
    // its Slots unlocked.
    const std::lock_guard<std::mutex> lock(slots_mutex_);
    made = &slots_.emplace_back();
  }
  cache[next] = {id_, made};
  next = (next + 1) % cache.size();
  return *made;
}

// Accepting a search from either end relies on each edge being listed in both directions. Unused
// slots have last_used 0 while the clock hands out values from 1, so they are filled before a
// search is evicted.
GraphSource::Search& GraphSource::search_from(Slots& slots, std::int32_t i, std::int32_t j) {
  Search* oldest = &slots.search[0];
  for (Search& s : slots.search) {
    if (s.source == i || s.source == j) {
      s.last_used = ++slots.clock;
      return s;
    }
    if (s.last_used < oldest->last_used) oldest = &s;
  }
  Search& s = *oldest;
  if (s.hops.empty()) s.hops.assign(static_cast<std::size_t>(n_), -1);
  // The queue holds exactly the vertices the old search reached, so resetting those costs its size
  // rather than n. This must precede the clear.
  for (const std::int32_t v : s.queue) s.hops[static_cast<std::size_t>(v)] = -1;
  s.queue.clear();
  s.queue.push_back(i);
  s.hops[static_cast<std::size_t>(i)] = 0;
  s.head = 0;
  s.source = i;
  s.last_used = ++slots.clock;
  searches_.fetch_add(1, std::memory_order_relaxed);
  return s;
}

// On the path 0-1-2-3, a search from 0 asked for 2 expands 0 and 1 and stops with head = 2; asked
// later for 3, it resumes by expanding 2. A vertex's whole neighbour list is finished before the
// target is tested again, so no vertex is left half expanded.
std::int32_t GraphSource::hops_to(Search& s, std::int32_t target) {
  std::vector<std::int32_t>& hops = s.hops;
  const std::size_t queued = s.queue.size();
  while (hops[static_cast<std::size_t>(target)] < 0 && s.head < s.queue.size()) {
    const std::int32_t v = s.queue[s.head++];
    const std::int32_t next = hops[static_cast<std::size_t>(v)] + 1;
    for (std::int64_t e = offsets_[v]; e < offsets_[v + 1]; ++e) {
      const std::int32_t u = targets_[e];
      if (hops[static_cast<std::size_t>(u)] < 0) {
        hops[static_cast<std::size_t>(u)] = next;
        s.queue.push_back(u);
      }
    }
  }
  // The source was queued by search_from, so it is not counted here.
  visited_.fetch_add(s.queue.size() - queued, std::memory_order_relaxed);
  return hops[static_cast<std::size_t>(target)];
}

double GraphSource::distance(std::int32_t i, std::int32_t j) {
  Search& s = search_from(own_slots(), i, j);
  const std::int32_t h = hops_to(s, s.source == i ? j : i);
  return h < 0 ? std::numeric_limits<double>::infinity() : static_cast<double>(h);
}

void condensed_distances(DistanceSource& source, double* out) {
  const std::int32_t n = source.size();
  std::size_t k = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    // Holding i fixed along a row lets a graph source keep resuming one search.
    for (std::int32_t j = i + 1; j < n; ++j) out[k++] = source.distance(i, j);
  }
}

void distances_from(DistanceSource& source, std::int32_t from, double* row) {
  for (std::int32_t j = 0; j < source.size(); ++j) {
    // The diagonal is not asked for, since a condensed array has no entry for it.
    row[j] = j == from ? 0.0 : source.distance(from, j);
  }
}

void pair_distances(DistanceSource& source, const std::int64_t* u, const std::int64_t* v,
                    std::size_t count, double* out, const char* what) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::int64_t a = u[k];
    const std::int64_t b = v[k];
    // Checked in 64 bits before narrowing; otherwise an id of 2^32 could become 0 and pass.
    // Results of earlier pairs are already in `out` when this throws.
    if (a < 0 || b < 0 || a >= source.size() || b >= source.size()) {
      throw std::invalid_argument(std::string(what) + " out of range");
    }
    out[k] =
        a == b ? 0.0 : source.distance(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
  }
}

}  // namespace kelvaran
