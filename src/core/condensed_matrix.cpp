#include "core/condensed_matrix.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kelvaran {

std::size_t CondensedMatrix::cell_count_for(std::int32_t n) {
  if (n < 0) throw std::length_error("vector too long");
  // 64-bit: n*(n-1) overflows 32 bits long before the cell limit is checked.
  const std::int64_t count = static_cast<std::int64_t>(n) * (n - 1) / 2;
  if (count > max_cells) throw std::length_error("vector too long");
  return static_cast<std::size_t>(count);
}

void CondensedMatrix::throw_out_of_bounds() { throw std::invalid_argument("index out of bounds"); }

void CondensedMatrix::allocate_zeroed() {
  if (count_ == 0) return;
  // calloc hands out large blocks as untouched zero pages: only written cells cost memory.
  cells_.reset(static_cast<double*>(std::calloc(count_, sizeof(double))));
  if (!cells_) throw std::bad_alloc();
}

CondensedMatrix::CondensedMatrix(std::int32_t n) : n_(n), count_(cell_count_for(n)) {
  allocate_zeroed();
}

CondensedMatrix::CondensedMatrix(std::int32_t n, const double* values)
    : n_(n), count_(cell_count_for(n)) {
  if (count_ == 0) return;
  cells_.reset(static_cast<double*>(std::malloc(count_ * sizeof(double))));
  if (!cells_) throw std::bad_alloc();
  std::memcpy(cells_.get(), values, count_ * sizeof(double));
}

CondensedMatrix::CondensedMatrix(const CondensedMatrix& source, std::int32_t m)
    : CondensedMatrix(enlarged(source.n_, source.cells_.get(), m)) {}

CondensedMatrix CondensedMatrix::enlarged(std::int32_t n, const double* values, std::int32_t m) {
  if (n > m) throw std::invalid_argument("Incompatible size");
  CondensedMatrix out(m);
  // Source row i is one contiguous run of n-1-i cells, and it starts row i of the copy.
  std::size_t from = 0;
  for (std::int32_t i = 0; i + 1 < n; ++i) {
    const auto length = static_cast<std::size_t>(n - 1 - i);
    std::memcpy(
        &out.cells_[out.position(static_cast<std::size_t>(i), static_cast<std::size_t>(i) + 1)],
        values + from, length * sizeof(double));
    from += length;
  }
  return out;
}

CondensedMatrix::CondensedMatrix(const CondensedMatrix& other)
    : CondensedMatrix(other.n_, other.cells_.get()) {
  diag_ = other.diag_;
}

CondensedMatrix& CondensedMatrix::operator=(const CondensedMatrix& other) {
  if (this != &other) *this = CondensedMatrix(other);
  return *this;
}

}  // namespace kelvaran
