#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"
#include "treerep/partition.hpp"
#include "treerep/worker_threads.hpp"
#include "treerep/zone_set.hpp"

namespace kelvaran {

// Positions of the four workers' quarters of an n-id list: worker t takes b[t] .. b[t+1]-1,
// with b = 0, n/4, n/2, 3n/4, n.
std::array<std::size_t, 5> quarter_bounds(std::size_t n);

// partition_zones by four workers, each on a new thread and a fixed quarter of the list, with
// exactly the sequential pass's result whatever the timing: zones, cells, hub, flag and pool.
//
// The workers first classify the points of their quarters (placements depend on no cell the
// partition writes). Then, once all four have done so, the first hub candidate in list order,
// if no merge happened yet, takes the hub's place, performed by one thread alone. Then each
// worker records its points: under the old hub before that candidate, under the new one
// after it, into zones of its own that are joined zone by zone in worker order. The cells
// different workers write are disjoint. Every started worker is joined before an error
// leaves; a thread that cannot be started raises std::system_error and nothing is recorded.
void partition_zones_parallel(Graph& tree, CondensedMatrix& W,
                              const std::vector<std::int32_t>& points, SteinerPool& pool,
                              ZoneSet& zones, std::int32_t x, std::int32_t y, std::int32_t z,
                              std::int32_t& hub, bool& merged,
                              const ThreadStarter& start = start_std_thread);

}  // namespace kelvaran
