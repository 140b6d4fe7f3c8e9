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

  CondensedMatrix(const CondensedMatrix& other);
  CondensedMatrix& operator=(const CondensedMatrix& other);
  CondensedMatrix(CondensedMatrix&&) noexcept = default;
  CondensedMatrix& operator=(CondensedMatrix&&) noexcept = default;

  double& at(std::int32_t i, std::int32_t j) {
    check(i, j);
    if (i == j) return diag_;
    const auto [a, b] = ordered(i, j);
    return cells_[position(a, b)];
  }
  // The value at(i, j) refers to: the scratch cell on the diagonal.
  double at(std::int32_t i, std::int32_t j) const {
    check(i, j);
    return i == j ? diag_ : get(i, j);
  }
  double get(std::int32_t i, std::int32_t j) const {
    check(i, j);
    if (i == j) return 0.0;
    const auto [a, b] = ordered(i, j);
    return cells_[position(a, b)];
  }

  std::int32_t N() const { return n_; }
  std::size_t cell_count() const { return count_; }
  // The stored cells in condensed order.
  const double* data() const { return cells_.get(); }

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };

  static std::pair<std::size_t, std::size_t> ordered(std::int32_t i, std::int32_t j) {
    return i < j ? std::pair<std::size_t, std::size_t>(i, j)
                 : std::pair<std::size_t, std::size_t>(j, i);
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
  void allocate_zeroed();

  std::int32_t n_ = 0;
  double diag_ = 0.0;
  std::size_t count_ = 0;
  std::unique_ptr<double[], FreeDeleter> cells_;
};

}  // namespace kelvaran
