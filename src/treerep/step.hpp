#pragma once

#include <cstdint>
#include <vector>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"
#include "treerep/zone_set.hpp"

namespace kelvaran {

// Lists of at least this many points are partitioned by four worker threads.
constexpr std::size_t parallel_partition_threshold = 32;

// One step of the construction and, depth first, every step it leads to: places a Steiner
// hub for the triple x, y, z (merging it into a vertex within tolerance), sorts `points`
// into the seven zones around it, then handles zones 0, 1, 3, 5 (a single point is linked to
// the zone's vertex, more are recursed into with a random triple) and attaches zones 2, 4, 6.
// Does nothing when the pool is empty. `points` is only read.
//
// Pending steps live on an explicit stack, so native stack use does not grow with the depth
// of the construction; the order of steps, pool pops and random draws is that of the
// recursion.
void treerep_step(Graph& tree, CondensedMatrix& W, const std::vector<std::int32_t>& points,
                  SteinerPool& pool, std::int32_t x, std::int32_t y, std::int32_t z);

}  // namespace kelvaran
