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

CondensedMatrix::CondensedMatrix(const CondensedMatrix& source, std::int32_t m) {
  if (source.n_ > m) throw std::invalid_argument("Incompatible size");
  n_ = m;
  count_ = cell_count_for(m);
  allocate_zeroed();
  // Row i of the source is one contiguous run, and it starts row i of the copy.
  const std::size_t src_n = static_cast<std::size_t>(source.n_);
  for (std::size_t i = 0; i + 1 < src_n; ++i) {
    std::memcpy(&cells_[position(static_cast<std::int32_t>(i), static_cast<std::int32_t>(i + 1))],
                &source.cells_[source.position(static_cast<std::int32_t>(i),
                                               static_cast<std::int32_t>(i + 1))],
                (src_n - 1 - i) * sizeof(double));
  }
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
