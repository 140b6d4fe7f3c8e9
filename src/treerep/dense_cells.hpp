#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/condensed_index.hpp"
#include "core/condensed_matrix.hpp"

namespace kelvaran {

// The working distances of a construction over dense storage, for points 0..n-1 and Steiner
// ids n..2n-1 (see treerep/construction.hpp for the operations): a CondensedMatrix of every
// cell, optionally backed by a read-only source buffer (see backed_by). The cells among the
// source's points are read from the source until the first at() on them takes the cell over,
// so the source block is never copied as a whole.
//
// Access is bounds-checked as the matrix's is. Workers may write disjoint cells at once
// (concurrent_writes): the take-over bits they set may share a word, so they are read and set
// atomically.
class DenseCells {
 public:
  static constexpr bool concurrent_writes = true;

  explicit DenseCells(CondensedMatrix cells) : cells_(std::move(cells)) {}
  // Reads as CondensedMatrix::enlarged(n, values, m) does, without copying: cells among the
  // first n points come from `values` until written. `values` must hold the n-point matrix's
  // cells and outlive the result, unchanged. Throws as the enlarged copy does.
  static DenseCells backed_by(std::int32_t n, const double* values, std::int32_t m);

  // A copy is self-contained: source cells never written are copied in.
  DenseCells(const DenseCells& other);
  DenseCells& operator=(const DenseCells& other);
  DenseCells(DenseCells&&) noexcept = default;
  DenseCells& operator=(DenseCells&&) noexcept = default;

  double& at(std::int32_t i, std::int32_t j) {
    std::size_t p;
    if (from_source(i, j, p)) take_over(p, i, j);
    return cells_.at(i, j);
  }
  double get(std::int32_t i, std::int32_t j) const {
    std::size_t p;
    return from_source(i, j, p) ? source_[p] : cells_.get(i, j);
  }
  void set(std::int32_t i, std::int32_t j, double value) { at(i, j) = value; }
  // What at(i, j) refers to: the scratch cell on the diagonal, else get(i, j).
  double current(std::int32_t i, std::int32_t j) const {
    return i == j ? cells_.at(i, j) : get(i, j);
  }
  // Cell (w, j) takes the value at(r, j) refers to, for every j from `first`; j == r reads
  // the scratch cell.
  void inherit_cells(std::int32_t w, std::int32_t r, std::int32_t first) {
    for (std::int32_t j = first; j < N(); ++j) at(w, j) = at(r, j);
  }

  std::int32_t N() const { return cells_.N(); }
  std::size_t cell_count() const { return cells_.cell_count(); }
  // The stored cells in condensed order; for a backed matrix only those outside the source
  // block, and the source cells that were written.
  const double* data() const { return cells_.data(); }

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };

  // Whether (i, j) is a source cell not taken over yet, and if so its position `p` in the
  // source. Negative ids wrap to large ones, so they fall through to the matrix's check.
  bool from_source(std::int32_t i, std::int32_t j, std::size_t& p) const {
    const auto a = static_cast<std::uint32_t>(i);
    const auto b = static_cast<std::uint32_t>(j);
    if (a == b || a >= source_n_ || b >= source_n_) return false;
    p = a < b ? condensed_index(source_n_, a, b) : condensed_index(source_n_, b, a);
    return !taken_over(p);
  }
  bool taken_over(std::size_t p) const {
    return (__atomic_load_n(&taken_[p / 64], __ATOMIC_RELAXED) >> (p % 64)) & 1u;
  }
  void take_over(std::size_t p, std::int32_t i, std::int32_t j) {
    cells_.at(i, j) = source_[p];
    __atomic_fetch_or(&taken_[p / 64], std::uint64_t{1} << (p % 64), __ATOMIC_RELAXED);
  }

  CondensedMatrix cells_;
  // Backing source: its point count (0 when there is none), its cells, one bit per cell.
  std::size_t source_n_ = 0;
  const double* source_ = nullptr;
  std::unique_ptr<std::uint64_t[], FreeDeleter> taken_;
};

}  // namespace kelvaran
