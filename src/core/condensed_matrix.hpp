#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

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
    return i == j ? diag_ : cells_[position(i, j)];
  }
  double get(std::int32_t i, std::int32_t j) const {
    check(i, j);
    return i == j ? 0.0 : cells_[position(i, j)];
  }

  std::int32_t N() const { return n_; }
  std::size_t cell_count() const { return count_; }
  const double* data() const { return cells_.get(); }

 private:
  struct FreeDeleter {
    void operator()(double* p) const { std::free(p); }
  };

  void check(std::int32_t i, std::int32_t j) const {
    // One unsigned comparison per index also rejects negative ids.
    if (static_cast<std::uint32_t>(i) >= static_cast<std::uint32_t>(n_) ||
        static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_)) {
      throw_out_of_bounds();
    }
  }
  std::size_t position(std::int32_t i, std::int32_t j) const {
    const std::size_t a = static_cast<std::size_t>(i < j ? i : j);
    const std::size_t b = static_cast<std::size_t>(i < j ? j : i);
    return a * static_cast<std::size_t>(n_) + b - (a + 1) * (a + 2) / 2;
  }
  [[noreturn]] static void throw_out_of_bounds();
  CondensedMatrix() = default;
  void allocate_zeroed();

  std::int32_t n_ = 0;
  double diag_ = 0.0;
  std::size_t count_ = 0;
  std::unique_ptr<double[], FreeDeleter> cells_;
};

}  // namespace kelvaran
