#pragma once

#include <cstdint>

namespace kelvaran {

// Borrowed working distances: the workers of one zoned run each hold a view of the run's one
// Cells and forward every operation to it (see treerep/construction.hpp for the operations).
//
// Views take concurrent writes: dense cells always do, and on-demand cells once shared, so a
// zoned run over unshared on-demand cells partitions on one thread (Partition::one_thread).
template <class Cells>
struct CellsView {
  static constexpr bool concurrent_writes = true;

  Cells* cells;

  double get(std::int32_t i, std::int32_t j) const { return cells->get(i, j); }
  double current(std::int32_t i, std::int32_t j) const { return cells->current(i, j); }
  void set(std::int32_t i, std::int32_t j, double value) { cells->set(i, j, value); }
  void inherit_cells(std::int32_t w, std::int32_t r, std::int32_t first) {
    cells->inherit_cells(w, r, first);
  }
  std::int32_t N() const { return cells->N(); }
};

}  // namespace kelvaran
