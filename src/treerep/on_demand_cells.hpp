#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/distance_source.hpp"

namespace kelvaran {

// An open-addressing table from vertex id to double: one row of stored cells. Ids and values
// live in one block of a power-of-two capacity, kept at most three quarters full.
class CellRow {
 public:
  const double* find(std::int32_t key) const;
  void put(std::int32_t key, double value);
  std::size_t size() const { return size_; }

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  std::uint32_t slot_of(std::int32_t key) const {
    return (static_cast<std::uint32_t>(key) * 2654435761u) >> (32 - log_capacity_);
  }
  std::int32_t* keys() const { return reinterpret_cast<std::int32_t*>(block_.get()); }
  double* values() const {
    return reinterpret_cast<double*>(block_.get() + (std::size_t{4} << log_capacity_));
  }
  void grow();

  std::uint32_t size_ = 0;
  std::uint32_t log_capacity_ = 0;
  std::unique_ptr<unsigned char[], FreeDeleter> block_;
};

// The working distances of a construction over a distance source, for points 0..n-1 and
// Steiner ids n..2n-1 (see treerep/construction.hpp for the operations). Nothing is stored up
// front: an unwritten cell between two points is asked of the source on every read, so only
// what the construction writes takes memory, which grows with n times the recursion depth.
//
// Cells with a point end live in the row of their larger end (a Steiner id's row holds its
// cells with points); cells between Steiner ids, a handful per step, are kept in short lists
// on both ends so that a merge can copy a hub's Steiner cells without looking at every id.
//
// inherit_cells(w, r, n) takes a point w and a Steiner id r; it copies r's stored Steiner cells
// and the scratch cell into w's. A cell (w, j) stored before, for a Steiner id j r never met,
// is left in place although the dense matrix would read 0.0 there: w has then left every point
// list, and the steps after it pair w only with r's neighbours (whose cells are copied) and
// with hubs that write their cell with w before reading it, so no run reads such a cell.
//
// Not thread-safe: one run, one thread (concurrent_writes is false). Allocation failures raise
// std::bad_alloc.
class OnDemandCells {
 public:
  static constexpr bool concurrent_writes = false;

  // 2 * source.size() vertices; throws std::length_error when that exceeds the id range.
  explicit OnDemandCells(DistanceSource& source);

  double get(std::int32_t i, std::int32_t j) const;
  double current(std::int32_t i, std::int32_t j) const {
    check(i, j);
    return i == j ? scratch_ : get(i, j);
  }
  void set(std::int32_t i, std::int32_t j, double value);
  void inherit_cells(std::int32_t w, std::int32_t r, std::int32_t first);

  std::int32_t N() const { return size_; }
  // Cells held now (both copies of a cell between Steiner ids count once each).
  std::size_t stored_cells() const;

 private:
  struct Link {
    std::int32_t other;
    double value;
  };
  void check(std::int32_t i, std::int32_t j) const;
  static void put_link(std::vector<Link>& links, std::int32_t other, double value);

  DistanceSource* source_;
  std::int32_t n_;
  std::int32_t size_;
  double scratch_ = 0.0;
  std::vector<CellRow> rows_;
  std::vector<std::vector<Link>> links_;  // indexed by Steiner id - n
};

}  // namespace kelvaran
