#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"
#include "treerep/zone_set.hpp"

namespace kelvaran {

// The hub of a step and whether it has been replaced, as shared by the partition's workers:
// every worker loads the hub when it stores a distance to it, and a merge is claimed by one
// test-and-set of `merged`, so at most one point takes the hub's place per step.
struct SharedHub {
  std::atomic<std::int32_t> hub;
  std::atomic<bool> merged;
};

// Sorts one point w into a zone by its Gromov products at x, y, z and stores its distance to
// the hub in W(hub, w). A point whose products are all within treerep_tol of zero (and of
// each other) takes the hub's place when no merge has happened yet: it inherits the hub's
// Steiner distances, the hub's id returns to the pool, and w becomes the hub; it joins no
// zone. A point whose first product is NaN joins no zone and gets no distance.
//
// Writes only W(hub, w), except in the one merge; the merge alone touches tree and pool.
void place_point(Graph& tree, CondensedMatrix& W, SteinerPool& pool, ZoneSet& zones, std::int32_t x,
                 std::int32_t y, std::int32_t z, SharedHub& shared, std::int32_t w);

// place_point over the whole list, in order, on the calling thread. `hub` and `merged` are
// the step's own, updated in place.
void partition_zones(Graph& tree, CondensedMatrix& W, const std::vector<std::int32_t>& points,
                     SteinerPool& pool, ZoneSet& zones, std::int32_t x, std::int32_t y,
                     std::int32_t z, std::int32_t& hub, bool& merged);

}  // namespace kelvaran
