#pragma once

#include <cstddef>
#include <cstdint>

#include "core/interrupt_check.hpp"
#include "metric/distance_sources.hpp"

namespace kelvaran {

// out[k] = source.distance(i[k], j[k]) for k < count. With concurrent_reads (coordinates and
// arrays in place, whose distance() only reads) the pairs are split over `threads` threads;
// otherwise one thread asks. Throws std::invalid_argument "pair k: point x is out of range for
// n points" or "pair k joins point x to itself" before computing anything.
// Both take int32 or int64 ids.
template <typename Id>
void source_pair_distances(DistanceSource& source, bool concurrent_reads, const Id* i, const Id* j,
                           std::size_t count, double* out, int threads);

// Hop counts of an unweighted graph in compressed adjacency form (as GraphSource takes it) for
// the pairs: the pairs are grouped by the end that more pairs share, and one breadth-first
// search from each group's end, stopped once it has reached every partner, serves the group;
// groups run on `threads` threads with O(n) memory each. Unreachable pairs get +inf. `check`
// runs on the calling thread between searches and stops the call by throwing. Throws
// std::invalid_argument as source_pair_distances does, or for a malformed graph.
template <typename Id>
void graph_pair_distances_by_search(std::int32_t n, const std::int64_t* offsets,
                                    const std::int32_t* targets, std::size_t target_count,
                                    const Id* i, const Id* j, std::size_t count, double* out,
                                    int threads, const InterruptCheck& check = {});

}  // namespace kelvaran
