/*
 * Attaches a zone by taking its point c nearest to r out of the list, detaching a from r, and
 * returning the triple a, r, c. An empty zone returns nothing and changes nothing.
 */
#pragma once

// The construction's attachment of a second-kind zone. Definitions only, compiled once per Cells
// type where the construction is instantiated (treerep/construction.cpp).

#include <algorithm>
#include <type_traits>

#include "treerep/construction.hpp"
#include "treerep/parallel_partition.hpp"

namespace kelvaran {

template <class Cells>
std::optional<Triple> BasicConstruction<Cells>::attach_second_kind(std::vector<std::int32_t>& zone,
                                                                   std::int32_t a, std::int32_t r) {
  if (zone.empty()) return std::nullopt;
  std::size_t chosen = 0;
  bool searched = false;
  // Decided at compile time, because W.cells exists only when Cells is a view.
  if constexpr (std::is_same_v<Cells, CellsView<OnDemandCells>>) {
    if (partition_ != Partition::one_thread && zone.size() >= long_list_threshold) {
      chosen = nearest_on_shared_cells(*W.cells, zone, r, partition_workers, board);
      searched = true;
    }
  }
  if (!searched) {
    double best = W.get(r, zone[0]);
    for (std::size_t k = 0; k < zone.size(); ++k) {
      const double d = W.get(r, zone[k]);
      // The strict comparison keeps the earliest point on ties.
      if (best > d) {
        best = d;
        chosen = k;
      }
    }
  }
  const std::int32_t c = zone[chosen];
  zone.erase(zone.begin() + static_cast<std::ptrdiff_t>(chosen));
  const NeighbourList* held = tree.neighbours(a);
  // When the tree does not list r beside a, the pair is recorded in detached, smaller end first,
  // instead of being removed here.
  if (zoned_ && a != r && (!held || !held->contains(r))) {
    detached.emplace_back(std::min(a, r), std::max(a, r));
  } else {
    tree.remove_edge(a, r);
  }
  return Triple{a, r, c};
}

}  // namespace kelvaran
