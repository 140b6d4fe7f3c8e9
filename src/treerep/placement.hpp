#pragma once

#include <cstdint>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"
#include "treerep/zone_set.hpp"

namespace kelvaran {

// First phase of a step: pops a Steiner id as the hub, links it to x, y and z, stores its
// distances to the three (from their Gromov products, side x, then y, then z), and merges the
// hub into the first side whose distance is within treerep_tol of zero. On return `hub` is
// the Steiner id or the vertex that took its place, and `merged` says which.
// Returns false, changing nothing, when the pool is empty.
bool place_steiner(Graph& tree, CondensedMatrix& W, SteinerPool& pool, std::int32_t x,
                   std::int32_t y, std::int32_t z, std::int32_t& hub, bool& merged);

}  // namespace kelvaran
