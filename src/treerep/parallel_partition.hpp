#pragma once

// The construction's partition by four workers. Definitions only, compiled once per Cells type
// where the construction is instantiated (treerep/construction.cpp).

#include <algorithm>
#include <limits>

#include "treerep/construction.hpp"
#include "treerep/partition.hpp"

namespace kelvaran {

template <class Cells>
template <class, class>
void BasicConstruction<Cells>::partition_zones_parallel(const std::vector<std::int32_t>& points,
                                                        const Triple& t, Hub& hub, ZoneSet& zones,
                                                        const ThreadStarter& start) {
  constexpr std::size_t workers = 4;
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  const std::size_t n = points.size();
  const std::array<std::size_t, workers + 1> bounds = quarter_bounds(n);
  const std::int32_t old_hub = hub.id;
  const bool may_merge = !hub.merged;
  // A hub id handed out before may hold stale cells with the points; a fresh one holds 0.0.
  const bool keep_overwritten = may_merge && !hub.fresh;

  struct Slot {
    PointPlacement placement;
    double overwritten;  // W(old hub, w) before the worker wrote it
  };
  std::vector<Slot> slots(n);
  std::array<std::size_t, workers> first_candidate;
  first_candidate.fill(none);
  std::array<ZoneSet, workers> worker_zones;

  // Each worker records its points under the old hub, as if no earlier quarter held a hub
  // candidate, until its own first candidate; from there on it only classifies. Classifying
  // reads no cell that recording writes, so the workers cannot disturb one another.
  std::vector<std::function<void()>> tasks;
  for (std::size_t k = 0; k < workers; ++k) {
    tasks.emplace_back([&, k] {
      anchor_reads(W, t);
      for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
        const std::int32_t w = points[i];
        Slot& slot = slots[i];
        slot.placement = classify_point(W, t, tol_, w);
        if (first_candidate[k] != none) continue;
        if (may_merge && slot.placement.kind == PointPlacement::hub_candidate) {
          first_candidate[k] = i;
          continue;
        }
        // Reading a cell before writing it would fault in a shared zero page first.
        if (keep_overwritten) slot.overwritten = W.get(old_hub, w);
        record_placement(W, worker_zones[k], old_hub, w, slot.placement);
      }
    });
  }
  run_on_threads(std::move(tasks), start);

  // The first candidate in list order takes the hub's place, as in the sequential pass. Its
  // quarter goes on under the new hub; later quarters are recorded again under it, the old
  // hub's cells given back their earlier values.
  const auto merging = std::find_if(first_candidate.begin(), first_candidate.end(),
                                    [](std::size_t i) { return i != none; });
  if (merging != first_candidate.end()) {
    const auto worker = static_cast<std::size_t>(merging - first_candidate.begin());
    const std::size_t f = *merging;
    merge_into_point(t, hub, points[f]);
    for (std::size_t i = f + 1; i < bounds[worker + 1]; ++i) {
      record_placement(W, worker_zones[worker], hub.id, points[i], slots[i].placement);
    }
    for (std::size_t k = worker + 1; k < workers; ++k) {
      const std::size_t written_end = std::min(first_candidate[k], bounds[k + 1]);
      for (std::size_t i = bounds[k]; i < written_end; ++i) {
        if (slots[i].placement.kind == PointPlacement::unplaced) continue;
        W.set(old_hub, points[i], keep_overwritten ? slots[i].overwritten : 0.0);
      }
      for (std::vector<std::int32_t>& list : worker_zones[k].zone) list.clear();
      for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
        record_placement(W, worker_zones[k], hub.id, points[i], slots[i].placement);
      }
    }
  }

  for (std::size_t z = 0; z < zone_count; ++z) {
    for (const ZoneSet& part : worker_zones) {
      zones[z].insert(zones[z].end(), part[z].begin(), part[z].end());
    }
  }
}

// The partition by four workers that only classify, the calling thread recording every point
// in list order afterwards, as the sequential pass does. Shared on-demand cells keep a hub's
// cells in one row behind one lock, so workers recording at once would mostly queue on it; the
// costly part of their partition is reading the source, which runs side by side here.
template <class C>
void partition_classified_in_parallel(C& c, const std::vector<std::int32_t>& points,
                                      const Triple& t, Hub& hub, ZoneSet& zones) {
  constexpr std::size_t workers = 4;
  const std::array<std::size_t, workers + 1> bounds = quarter_bounds(points.size());
  std::vector<PointPlacement> placements(points.size());
  std::vector<std::function<void()>> tasks;
  for (std::size_t k = 0; k < workers; ++k) {
    tasks.emplace_back([&, k] {
      anchor_reads(c.W, t);
      for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
        placements[i] = classify_point(c.W, t, c.tol(), points[i]);
      }
    });
  }
  run_on_threads(std::move(tasks));
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (placements[i].kind == PointPlacement::hub_candidate && !hub.merged) {
      c.merge_into_point(t, hub, points[i]);
    } else {
      record_placement(c.W, zones, hub.id, points[i], placements[i]);
    }
  }
}

}  // namespace kelvaran
