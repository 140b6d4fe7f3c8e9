#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/condensed_index.hpp"
#include "core/distance_source.hpp"

namespace kelvaran {

enum class PointMetric { euclidean, cosine, manhattan };

// Distances between the rows of an (n, d) row-major float64 array, computed on every call.
// The array is borrowed and must outlive the source, unchanged. Cosine distance is
// 1 - <a, b> / (|a| |b|), negative rounding clamped to 0.0; rows of norm 0 are refused with
// std::invalid_argument. Construction precomputes the norms (n doubles) for cosine only.
// distance() only reads, so any number of threads may call it.
class CoordinateSource : public DistanceSource {
 public:
  CoordinateSource(const double* coordinates, std::int32_t n, std::int32_t d, PointMetric metric);
  std::int32_t size() const override { return n_; }
  double distance(std::int32_t i, std::int32_t j) override;
  bool concurrent_reads() const override { return true; }
  bool cheap_reads() const override { return true; }
  void prefetch(std::int32_t i) const override {
    const double* row = x_ + static_cast<std::size_t>(i) * d_;
    __builtin_prefetch(row);
    __builtin_prefetch(row + d_ - 1);
  }

 private:
  const double* x_;
  std::int32_t n_;
  std::size_t d_;
  PointMetric metric_;
  std::vector<double> norms_;
};

// Distances read in place from an array over n points, which must outlive the source: the
// condensed upper triangle (scipy pdist layout, n(n-1)/2 values), or a square row-major n x n
// matrix whose entry (min(i,j), max(i,j)) is the distance, the upper triangle as the dense path
// condenses it.
enum class ArrayLayout { condensed, square };

template <ArrayLayout layout>
class ArraySource : public DistanceSource {
 public:
  ArraySource(const double* values, std::int32_t n) : values_(values), n_(n) {}
  std::int32_t size() const override { return n_; }
  double distance(std::int32_t i, std::int32_t j) override {
    const auto a = static_cast<std::size_t>(std::min(i, j));
    const auto b = static_cast<std::size_t>(std::max(i, j));
    const auto n = static_cast<std::size_t>(n_);
    return values_[layout == ArrayLayout::condensed ? condensed_index(n, a, b) : a * n + b];
  }
  // Only reads.
  bool concurrent_reads() const override { return true; }
  bool cheap_reads() const override { return true; }

 private:
  const double* values_;
  std::int32_t n_;
};

using CondensedSource = ArraySource<ArrayLayout::condensed>;
using SquareSource = ArraySource<ArrayLayout::square>;

// Hop counts of an unweighted graph in compressed adjacency form (neighbours of v at
// targets[offsets[v] .. offsets[v+1]-1]), borrowed for the source's life.
//
// A distance is read from a breadth-first search from either end. Searches are resumable and
// kept in a few slots, least recently used first to go: a search expands only until the vertex
// asked for is reached, and continues from there when a farther one is asked for later, so the
// points a step waits on are reached without visiting the rest of the graph. Vertices no
// search reaches are at distance +inf. Every thread that asks has slots of its own, so threads
// search side by side (concurrent_reads). Memory: 8 bytes per vertex per slot per thread.
class GraphSource : public DistanceSource {
 public:
  static constexpr std::size_t slot_count = 8;

  // Throws std::invalid_argument on offsets that do not ascend from 0 to targets' size or a
  // target out of range.
  GraphSource(std::int32_t n, const std::int64_t* offsets, const std::int32_t* targets,
              std::size_t target_count);
  std::int32_t size() const override { return n_; }
  double distance(std::int32_t i, std::int32_t j) override;
  bool concurrent_reads() const override { return true; }

  // Searches started, and vertices they visited in all, over every thread.
  std::uint64_t searches() const { return searches_.load(); }
  std::uint64_t visited() const { return visited_.load(); }

 private:
  struct Search {
    std::int32_t source = -1;
    std::uint64_t last_used = 0;
    std::size_t head = 0;
    std::vector<std::int32_t> queue;
    std::vector<std::int32_t> hops;  // -1 where not reached yet
  };
  // One thread's slots.
  struct Slots {
    std::vector<Search> search = std::vector<Search>(slot_count);
    std::uint64_t clock = 0;
  };
  Slots& own_slots();
  Search& search_from(Slots& slots, std::int32_t i, std::int32_t j);
  std::int32_t hops_to(Search& s, std::int32_t target);

  std::int32_t n_;
  const std::int64_t* offsets_;
  const std::int32_t* targets_;
  // Tells this source's slots apart in a thread's cache; never reused.
  std::uint64_t id_;
  std::mutex slots_mutex_;
  std::deque<Slots> slots_;
  std::atomic<std::uint64_t> searches_{0};
  std::atomic<std::uint64_t> visited_{0};
};

// The condensed distances source.distance(i, j) gives, written to `out` (n(n-1)/2 values),
// and the distances from point `from` to every point (0.0 to itself) into `row`.
void condensed_distances(DistanceSource& source, double* out);
void distances_from(DistanceSource& source, std::int32_t from, double* row);
// The distances of the `count` pairs (u[k], v[k]) into out[k], 0.0 for u[k] == v[k]. Throws
// std::invalid_argument "<what> out of range" for an id outside the source's points.
void pair_distances(DistanceSource& source, const std::int64_t* u, const std::int64_t* v,
                    std::size_t count, double* out, const char* what);

}  // namespace kelvaran
