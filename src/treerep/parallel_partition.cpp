#include "treerep/parallel_partition.hpp"

#include <array>

namespace kelvaran {

void partition_chunk(Graph& tree, CondensedMatrix& W, const std::vector<std::int32_t>& points,
                     ZoneSet& zones, SteinerPool& pool, std::size_t begin, std::size_t end,
                     std::int32_t x, std::int32_t y, std::int32_t z, SharedHub& shared) {
  for (std::size_t i = begin; i < end; ++i) {
    place_point(tree, W, pool, zones, x, y, z, shared, points[i]);
  }
}

void partition_zones_parallel(Graph& tree, CondensedMatrix& W,
                              const std::vector<std::int32_t>& points, SteinerPool& pool,
                              ZoneSet& zones, std::int32_t x, std::int32_t y, std::int32_t z,
                              std::int32_t& hub, bool& merged, const ThreadStarter& start) {
  constexpr std::size_t workers = 4;
  const std::size_t n = points.size();
  const std::array<std::size_t, workers + 1> bounds = {0, n / 4, n / 2, (3 * n) / 4, n};
  std::array<ZoneSet, workers> worker_zones;
  SharedHub shared{{hub}, {merged}};

  std::vector<std::function<void()>> tasks;
  for (std::size_t t = 0; t < workers; ++t) {
    tasks.emplace_back([&, t] {
      partition_chunk(tree, W, points, worker_zones[t], pool, bounds[t], bounds[t + 1], x, y, z,
                      shared);
    });
  }
  run_on_threads(std::move(tasks), start);

  hub = shared.hub.load();
  merged = shared.merged.load();
  for (std::size_t k = 0; k < 7; ++k) {
    for (const ZoneSet& part : worker_zones) {
      zones[k].insert(zones[k].end(), part[k].begin(), part[k].end());
    }
  }
}

}  // namespace kelvaran
