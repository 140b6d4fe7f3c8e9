#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"
#include "treerep/partition.hpp"
#include "treerep/worker_threads.hpp"
#include "treerep/zone_set.hpp"

namespace kelvaran {

// place_point on positions begin..end-1 of the list, in order, into the worker's own zones.
void partition_chunk(Graph& tree, CondensedMatrix& W, const std::vector<std::int32_t>& points,
                     ZoneSet& zones, SteinerPool& pool, std::size_t begin, std::size_t end,
                     std::int32_t x, std::int32_t y, std::int32_t z, SharedHub& shared);

// partition_zones by four workers, each on a new thread and a fixed quarter of the list
// (boundaries n/4, n/2, 3n/4), each appending to its own zones, which are then joined zone by
// zone in worker order. Without a merge the zones and cells equal those of partition_zones.
// With one, timing decides which quarter's candidate wins (the others go to zone 0) and
// whether other quarters' points store their distance under the old or the new hub.
//
// Race-free by construction: each worker writes only W(hub, w) for its own points (a merge
// also writes its point's Steiner cells and the old hub's triple cells, which no other worker
// touches); the hub is atomic and the merge is claimed by one test-and-set, so only the
// winning worker changes the tree and the pool. Every started worker is joined before an
// error leaves, and a thread that cannot be started raises std::system_error.
void partition_zones_parallel(Graph& tree, CondensedMatrix& W,
                              const std::vector<std::int32_t>& points, SteinerPool& pool,
                              ZoneSet& zones, std::int32_t x, std::int32_t y, std::int32_t z,
                              std::int32_t& hub, bool& merged,
                              const ThreadStarter& start = start_std_thread);

}  // namespace kelvaran
