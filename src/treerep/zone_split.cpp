#include "treerep/zone_split.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace kelvaran {

EdgeWeightMap stitch_zones(std::int32_t n, const std::vector<ZonePart>& parts) {
  struct Event {
    EdgeKey edge;
    std::size_t part;
    int delta;
    double length;
  };
  const auto before = [](const Event& a, const Event& b) {
    return a.edge != b.edge ? a.edge < b.edge : a.part < b.part;
  };
  // Each part's held edges come in order and the cut ones are few, so the events are merged,
  // two runs at a time, rather than sorted: a run's millions of edges sort slowly.
  std::vector<std::vector<Event>> runs(parts.size() + 1);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    runs[p].reserve(parts[p].held.size());
    for (const auto& [e, length] : parts[p].held) runs[p].push_back({e, p, 1, length});
    for (const EdgeKey& e : parts[p].detached) runs.back().push_back({e, p, -1, 0.0});
  }
  std::sort(runs.back().begin(), runs.back().end(), before);
  while (runs.size() > 1) {
    std::vector<std::vector<Event>> merged((runs.size() + 1) / 2);
    for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
      merged[r / 2].resize(runs[r].size() + runs[r + 1].size());
      std::merge(runs[r].begin(), runs[r].end(), runs[r + 1].begin(), runs[r + 1].end(),
                 merged[r / 2].begin(), before);
    }
    if (runs.size() % 2 == 1) merged.back() = std::move(runs.back());
    runs = std::move(merged);
  }
  const std::vector<Event>& events = runs[0];
  std::vector<std::pair<EdgeKey, double>> tree;
  for (std::size_t i = 0; i < events.size();) {
    int count = 0;
    double length = 0.0;
    std::size_t j = i;
    for (; j < events.size() && events[j].edge == events[i].edge; ++j) {
      count += events[j].delta;
      if (events[j].delta > 0) length = events[j].length;
    }
    if (count > 0) tree.emplace_back(events[i].edge, length);
    i = j;
  }

  std::vector<std::int32_t> steiner;
  for (const auto& [e, length] : tree) {
    if (e.first >= n) steiner.push_back(e.first);
    if (e.second >= n) steiner.push_back(e.second);
  }
  std::sort(steiner.begin(), steiner.end());
  steiner.erase(std::unique(steiner.begin(), steiner.end()), steiner.end());
  const auto renumbered = [&](std::int32_t v) {
    if (v < n) return v;
    const auto at = std::lower_bound(steiner.begin(), steiner.end(), v) - steiner.begin();
    return static_cast<std::int32_t>(n + at);
  };
  // The renumbering keeps the order of ids, so the edges of runs arrive in ascending order.
  EdgeWeightMap edges;
  for (const auto& [e, length] : tree) {
    const std::int32_t a = renumbered(e.first);
    const std::int32_t b = renumbered(e.second);
    edges.emplace_hint(edges.end(), std::make_pair(std::min(a, b), std::max(a, b)), length);
  }
  return edges;
}

ZonePart run_handed_zone(DistanceSource& local, std::int32_t n, const HandedZone& zone, double tol,
                         const InterruptCheck& interrupted) {
  const std::int32_t m = local.size();
  if (static_cast<std::size_t>(m) != zone.ids.size()) {
    throw std::invalid_argument("a zone's coordinates must be one row per id");
  }
  std::unordered_map<std::int32_t, std::int32_t> position;
  position.reserve(zone.ids.size());
  for (std::size_t k = 0; k < zone.ids.size(); ++k) {
    const std::int32_t id = zone.ids[k];
    if (id < 0 || id >= n || !position.emplace(id, static_cast<std::int32_t>(k)).second) {
      throw std::invalid_argument("a zone's ids must be distinct points of the run");
    }
  }
  // A point keeps its row; a Steiner vertex n + z of the run is m + (the row of z) here, so
  // the order of Steiner ids, which the renumbering follows, is the run's order.
  const auto to_local = [&](std::int32_t v) {
    const bool steiner = v >= n;
    const auto at = position.find(steiner ? v - n : v);
    if (v < 0 || at == position.end()) {
      throw std::invalid_argument("a zone names a vertex its ids do not hold");
    }
    return steiner ? m + at->second : at->second;
  };
  const auto to_run = [&](std::int32_t v) {
    return v < m ? zone.ids[static_cast<std::size_t>(v)]
                 : n + zone.ids[static_cast<std::size_t>(v - m)];
  };

  OnDemandCells W(local);
  for (const HandedCell& c : zone.cells) W.set(to_local(c.u), to_local(c.v), c.value);
  std::vector<std::int32_t> points(zone.points.size());
  std::transform(zone.points.begin(), zone.points.end(), points.begin(), to_local);
  const Triple t{to_local(zone.triple.x), to_local(zone.triple.y), to_local(zone.triple.z)};
  BasicConstruction<OnDemandCells> worker(std::move(W), m, tol, Partition::one_thread, interrupted);
  worker.zoned_step(points, t, zone.key);

  const ZonePart own = zone_part(worker);
  const auto run_edge = [&](const EdgeKey& e) {
    const std::int32_t a = to_run(e.first);
    const std::int32_t b = to_run(e.second);
    return std::make_pair(std::min(a, b), std::max(a, b));
  };
  ZonePart part;
  for (const auto& [e, length] : own.held) part.held.emplace(run_edge(e), length);
  for (const EdgeKey& e : own.detached) part.detached.push_back(run_edge(e));
  return part;
}

}  // namespace kelvaran
