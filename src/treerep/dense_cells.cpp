/*
 * Builds a matrix that reads through to a caller's buffer, and makes copies that no longer depend
 * on that buffer.
 */
#include "treerep/dense_cells.hpp"

#include <new>
#include <stdexcept>

namespace kelvaran {

DenseCells DenseCells::backed_by(std::int32_t n, const double* values, std::int32_t m) {
  if (n > m) throw std::invalid_argument("Incompatible size");
  DenseCells out{CondensedMatrix(m)};
  // Fewer than two points have no cells to back, so source_n_ stays 0 and every read goes to the
  // matrix.
  if (n < 2) return out;
  const std::size_t source_cells = CondensedMatrix::cell_count_for(n);
  // Zeroed bits mean that no cell is taken over yet; 130 cells need 130 / 64 + 1 = 3 words.
  out.taken_.reset(static_cast<std::uint64_t*>(std::calloc(source_cells / 64 + 1, 8)));
  if (!out.taken_) throw std::bad_alloc();
  out.source_ = values;
  out.source_n_ = static_cast<std::size_t>(n);
  return out;
}

DenseCells::DenseCells(const DenseCells& other) : cells_(other.cells_) {
  for (std::int32_t a = 0; static_cast<std::size_t>(a) + 1 < other.source_n_; ++a) {
    for (std::int32_t b = a + 1; static_cast<std::size_t>(b) < other.source_n_; ++b) {
      std::size_t p;
      if (other.from_source(a, b, p)) cells_.at(a, b) = other.source_[p];
    }
  }
}

DenseCells& DenseCells::operator=(const DenseCells& other) {
  if (this != &other) *this = DenseCells(other);
  return *this;
}

}  // namespace kelvaran
