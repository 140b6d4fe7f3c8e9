#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/condensed_index.hpp"

namespace kelvaran {

// The symmetric distance matrix of N points, stored as its strict upper triangle row by row
// (the layout of scipy's pdist): cell (i, j), i < j, lives at i*N + j - (i+1)*(i+2)/2.
//
// The diagonal is not stored: get(i, i) is 0.0, and at(i, i) refers to one scratch cell shared
// by every diagonal position. Storage is allocated once, exactly sized and zero-filled by the
// allocator, so cells that are never written cost no resident memory; N never changes.
//
// A matrix may instead be backed by a read-only source buffer (see backed_by): the cells among
// the source's points are then read from the source until the first at() on them takes the
// cell over, so the source block is never copied as a whole.
//
// Access is bounds-checked ("index out of bounds") and allocation-free. Any number of threads
// may read at once; a thread may write a cell only while no other thread touches that cell.
class CondensedMatrix {
 public:
  // Largest number of stored cells; a larger matrix fails with std::length_error.
  static constexpr std::int64_t max_cells = 536870911;

  // Number of stored cells of an n-point matrix, computed exactly. Throws std::length_error
  // "vector too long" for a negative n or a count above max_cells.
  static std::size_t cell_count_for(std::int32_t n);

  // Every cell 0.0.
  explicit CondensedMatrix(std::int32_t n);
  // Copies cell_count_for(n) doubles from `values`, which the caller guarantees hold that many.
  CondensedMatrix(std::int32_t n, const double* values);
  // Size m; cells among the source's points keep their values, every other cell is 0.0.
  // Throws std::invalid_argument "Incompatible size" before allocating when source.N() > m.
  CondensedMatrix(const CondensedMatrix& source, std::int32_t m);
  // The enlarged copy of the n-point matrix held in `values`, built straight from the buffer.
  static CondensedMatrix enlarged(std::int32_t n, const double* values, std::int32_t m);
  // Reads as the enlarged copy does, without copying: cells among the first n points come from
  // `values` until written. `values` must hold the n-point matrix's cells and outlive the
  // result, unchanged. Throws as the enlarged copy does.
  static CondensedMatrix backed_by(std::int32_t n, const double* values, std::int32_t m);

  CondensedMatrix(const CondensedMatrix& other);
  CondensedMatrix& operator=(const CondensedMatrix& other);
  CondensedMatrix(CondensedMatrix&&) noexcept = default;
  CondensedMatrix& operator=(CondensedMatrix&&) noexcept = default;

  double& at(std::int32_t i, std::int32_t j) {
    check(i, j);
    if (i == j) return diag_;
    const auto [a, b] = ordered(i, j);
    if (b < source_n_) {
      const std::size_t p = source_position(a, b);
      if (!taken_over(p)) take_over(p, position(a, b));
    }
    return cells_[position(a, b)];
  }
  double get(std::int32_t i, std::int32_t j) const {
    check(i, j);
    if (i == j) return 0.0;
    const auto [a, b] = ordered(i, j);
    if (b < source_n_) {
      const std::size_t p = source_position(a, b);
      if (!taken_over(p)) return source_[p];
    }
    return cells_[position(a, b)];
  }

  // The construction's working-distance operations (see treerep/construction.hpp).
  static constexpr bool concurrent_writes = true;
  void set(std::int32_t i, std::int32_t j, double value) { at(i, j) = value; }
  // What at(i, j) refers to: the scratch cell on the diagonal, else get(i, j).
  double current(std::int32_t i, std::int32_t j) const {
    check(i, j);
    return i == j ? diag_ : get(i, j);
  }
  // Cell (w, j) takes the value at(r, j) refers to, for every j from `first`; j == r reads
  // the scratch cell.
  void inherit_cells(std::int32_t w, std::int32_t r, std::int32_t first) {
    for (std::int32_t j = first; j < n_; ++j) at(w, j) = at(r, j);
  }

  std::int32_t N() const { return n_; }
  std::size_t cell_count() const { return count_; }
  // The stored cells in condensed order; for a backed matrix only those outside the source
  // block, and the source cells that were written.
  const double* data() const { return cells_.get(); }

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };

  static std::pair<std::size_t, std::size_t> ordered(std::int32_t i, std::int32_t j) {
    return i < j ? std::pair<std::size_t, std::size_t>(i, j)
                 : std::pair<std::size_t, std::size_t>(j, i);
  }
  std::size_t source_position(std::size_t a, std::size_t b) const {
    return condensed_index(source_n_, a, b);
  }
  // Workers of the parallel partition take over disjoint cells whose bits may share a word,
  // so the bits are read and set atomically.
  bool taken_over(std::size_t p) const {
    return (__atomic_load_n(&taken_[p / 64], __ATOMIC_RELAXED) >> (p % 64)) & 1u;
  }
  void take_over(std::size_t p, std::size_t q) {
    cells_[q] = source_[p];
    __atomic_fetch_or(&taken_[p / 64], std::uint64_t{1} << (p % 64), __ATOMIC_RELAXED);
  }

  void check(std::int32_t i, std::int32_t j) const {
    // One unsigned comparison per index also rejects negative ids.
    if (static_cast<std::uint32_t>(i) >= static_cast<std::uint32_t>(n_) ||
        static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_)) {
      throw_out_of_bounds();
    }
  }
  std::size_t position(std::size_t a, std::size_t b) const {
    return condensed_index(static_cast<std::size_t>(n_), a, b);
  }
  [[noreturn]] static void throw_out_of_bounds();
  CondensedMatrix() = default;
  // An all-zero matrix of size m, refusing with "Incompatible size" when n > m.
  static CondensedMatrix zeroed_for_enlarging(std::int32_t n, std::int32_t m);
  void allocate_zeroed();

  std::int32_t n_ = 0;
  double diag_ = 0.0;
  std::size_t count_ = 0;
  std::unique_ptr<double[], FreeDeleter> cells_;
  // Backing source: its point count (0 when there is none), its cells, one bit per cell.
  std::size_t source_n_ = 0;
  const double* source_ = nullptr;
  std::unique_ptr<std::uint64_t[], FreeDeleter> taken_;
};

}  // namespace kelvaran
