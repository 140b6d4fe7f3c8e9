#pragma once

// The construction's placement of a step's hub. Definitions only, compiled once per Cells type
// where the construction is instantiated (treerep/construction.cpp).

#include <cmath>

#include "treerep/construction.hpp"

namespace kelvaran {

template <class Cells>
std::optional<Hub> BasicConstruction<Cells>::place_steiner(const Triple& t) {
  // A zoned run's steps all start from a new point z, below n.
  Hub hub{0, false, true};
  if (zoned_) {
    hub.id = n_ + t.z;
  } else {
    if (pool.empty()) return std::nullopt;
    hub = Hub{pool.back(), false, pool.back() >= next_fresh_};
    pool.pop_back();
    if (hub.fresh) next_fresh_ = hub.id + 1;
  }
  const std::int32_t triple[3] = {t.x, t.y, t.z};
  for (const std::int32_t s : triple) {
    tree.add_directed_edge(hub.id, s);
    tree.add_directed_edge(s, hub.id);
  }

  // One rule for the sides x, y, z in turn. Each side is stored before the next is computed:
  // after a merge into x the later sides land in x's own cells, and side z reads the W(x, y)
  // that side y has just written. A merge zeroes the cells this step wrote so far.
  for (std::size_t k = 0; k < 3; ++k) {
    const std::int32_t side = triple[k];
    const std::int32_t first_other = triple[k == 0 ? 1 : 0];
    const std::int32_t second_other = triple[k == 2 ? 1 : 2];
    // A hub merged into a vertex that the triple names twice would write the scratch cell,
    // which workers of a zoned run share; no step reads what it would get.
    if (zoned_ && side == hub.id) continue;
    W.set(hub.id, side,
          ((W.get(side, first_other) + W.get(side, second_other)) -
           W.get(first_other, second_other)) *
              0.5);
    if (std::abs(W.current(hub.id, side)) < tol_ && !hub.merged) {
      for (std::size_t j = 0; j <= k; ++j) W.set(hub.id, triple[j], 0.0);
      tree.retract(side, hub.id);
      if (!zoned_) pool.push_back(hub.id);
      hub.id = side;
      hub.merged = true;
    }
  }
  return hub;
}

}  // namespace kelvaran
