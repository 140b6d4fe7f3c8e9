/*
 * Splits a step's point list among the zones with four workers in two phases. Each worker first
 * classifies its own quarter and notes its first hub candidate, leaving W unwritten. At the
 * barrier one thread lets the earliest candidate take the hub's place, if no merge has happened
 * yet. The workers then write placements into zone sets of their own, which are joined at the end.
 */
#include "treerep/parallel_partition.hpp"

#include <limits>

#include "treerep/phase_barrier.hpp"
#include "treerep/run_variables.hpp"

namespace kelvaran {

// With n = 10 the bounds are 0, 2, 5, 7, 10; with n = 3 the first quarter is empty.
std::array<std::size_t, 5> quarter_bounds(std::size_t n) {
  return {0, n / 4, n / 2, (3 * n) / 4, n};
}

void partition_zones_parallel(Graph& tree, CondensedMatrix& W,
                              const std::vector<std::int32_t>& points, SteinerPool& pool,
                              ZoneSet& zones, std::int32_t x, std::int32_t y, std::int32_t z,
                              std::int32_t& hub, bool& merged, const ThreadStarter& start) {
  constexpr std::size_t workers = 4;
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  const std::size_t n = points.size();
  const std::array<std::size_t, workers + 1> bounds = quarter_bounds(n);
  const double tol = treerep_tol;
  const std::int32_t first_steiner = treerep_n;

  std::vector<PointPlacement> placements(n);
  std::array<std::size_t, workers> first_candidate;
  first_candidate.fill(none);
  std::array<ZoneSet, workers> worker_zones;
  const std::int32_t old_hub = hub;
  std::size_t merge_at = none;
  PhaseBarrier barrier(workers);

  // Runs once, on the last worker to finish classifying; the others wait, so it alone
  // touches the tree and the pool.
  const auto take_hub_place = [&] {
    if (merged) return;
    // Quarters are scanned in list order, so the first one holding a candidate has the earliest of
    // the whole list.
    for (const std::size_t position : first_candidate) {
      if (position == none) continue;
      merge_at = position;
      merge_into_point(tree, W, pool, first_steiner, x, y, z, old_hub, points[position]);
      merged = true;
      hub = points[position];
      return;
    }
  };

  std::vector<std::function<void()>> tasks;
  for (std::size_t t = 0; t < workers; ++t) {
    tasks.emplace_back([&, t] {
      try {
        for (std::size_t i = bounds[t]; i < bounds[t + 1]; ++i) {
          placements[i] = classify_point(W, x, y, z, tol, points[i]);
          if (placements[i].kind == PointPlacement::hub_candidate && first_candidate[t] == none) {
            first_candidate[t] = i;
          }
        }
      } catch (...) {
        barrier.cancel();
        throw;
      }
      if (!barrier.arrive_and_wait(take_hub_place)) return;
      for (std::size_t i = bounds[t]; i < bounds[t + 1]; ++i) {
        // The merged point is now the hub itself and joins no zone. Points before it go under the
        // old hub, later ones under the new. Without a merge here merge_at is the largest size_t,
        // so every point stays under old_hub.
        if (i == merge_at) continue;
        record_placement(W, worker_zones[t], i < merge_at ? old_hub : hub, points[i],
                         placements[i]);
      }
    });
  }
  // A worker that cannot be started would leave the started ones waiting for it.
  const ThreadStarter start_or_release = [&](std::function<void()> task) {
    try {
      return start(std::move(task));
    } catch (...) {
      barrier.cancel();
      throw;
    }
  };
  run_on_threads(std::move(tasks), start_or_release);

  // Appending the parts in worker order keeps each zone in list order.
  for (std::size_t k = 0; k < 7; ++k) {
    for (const ZoneSet& part : worker_zones) {
      zones[k].insert(zones[k].end(), part[k].begin(), part[k].end());
    }
  }
}

}  // namespace kelvaran
