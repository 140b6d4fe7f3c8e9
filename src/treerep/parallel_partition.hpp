#pragma once

// The construction's partition by four workers. Definitions only, compiled once per Cells type
// where the construction is instantiated (treerep/construction.cpp).

#include <algorithm>
#include <cmath>
#include <limits>

#include "parallel/job_board.hpp"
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
  const TriplePairs pairs = triple_pairs(W, t);
  std::vector<std::function<void()>> tasks;
  for (std::size_t k = 0; k < workers; ++k) {
    tasks.emplace_back([&, k] {
      anchor_reads(W, t);
      for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
        const std::int32_t w = points[i];
        Slot& slot = slots[i];
        slot.placement = classify_point(W, t, pairs, tol_, w);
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

// Runs part(k) for k = 0 .. workers - 1: on the run's board when it has one, else at once on
// threads of their own, part 0 on the calling thread.
inline void on_workers(std::size_t workers, const std::function<void(std::size_t)>& part,
                       JobBoard* board) {
  if (board) {
    board->run(workers, part);
    return;
  }
  std::vector<std::function<void()>> tasks;
  for (std::size_t k = 1; k < workers; ++k) tasks.emplace_back([&part, k] { part(k); });
  run_alongside(std::move(tasks), [&part] { part(0); });
}

// The partition of a list on shared on-demand cells by `workers` threads, the calling thread
// one of them, with the sequential pass's result. They classify their parts of the list against
// one copy of the triple's rows, so that no read locks a row they all read, and record each
// batch of points under the hub as soon as it is classified, while its cells are still cached,
// up to the part's first hub candidate. A cell under a Steiner hub goes into the point's own
// cells, which no other thread touches, and a row's lock is taken once a batch. Then the first
// candidate in list order takes the hub's place, as in the sequential pass: the rest of its part
// is recorded under the new hub, and later parts again. A listed point was never a hub, so its
// placement under the new hub drops the old hub's cell and nothing else the first one kept.
template <class C>
void partition_on_shared_cells(C& c, const std::vector<std::int32_t>& points, const Triple& t,
                               Hub& hub, ZoneSet& zones, std::size_t workers) {
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t batch_points = 256;
  const std::vector<std::size_t> bounds = split_bounds(points.size(), workers);
  const OnDemandCells::TripleReads reads(*c.W.cells, t.x, t.y, t.z);
  const TriplePairs pairs = triple_pairs(reads, t);
  std::vector<PointPlacement> placements(points.size());
  std::vector<std::size_t> first_candidate(workers, none);
  // Without a merge at its placement the hub is the step's own Steiner id.
  const bool own_hub = !hub.merged;
  std::vector<ZoneSet> parts(workers);
  std::vector<OnDemandCells::Drops> drops(workers);
  const auto record = [&](std::size_t k, std::int32_t under, std::size_t begin, std::size_t end,
                          std::vector<OnDemandCells::Placement>& batch) {
    batch.clear();
    for (std::size_t i = begin; i < end; ++i) {
      if (placements[i].kind == PointPlacement::unplaced) continue;
      const std::size_t zone = zone_of(placements[i]);
      parts[k][zone].push_back(points[i]);
      batch.push_back({points[i], placements[i].distance, first_kind_zone(zone)});
    }
    c.W.cells->place_all(under, batch, drops[k]);
  };
  const std::int32_t old_hub = hub.id;
  on_workers(
      workers,
      [&](std::size_t k) {
        anchor_reads(c.W, t);
        std::vector<OnDemandCells::Placement> batch;
        std::size_t recorded = bounds[k];
        for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
          if (i + OnDemandCells::prefetch_distance < bounds[k + 1]) {
            prefetch_point(c.W, points[i + OnDemandCells::prefetch_distance]);
          }
          const PointPlacement& p = placements[i] =
              classify_point(reads, t, pairs, c.tol(), points[i]);
          if (first_candidate[k] != none) continue;
          if (own_hub && p.kind == PointPlacement::hub_candidate) {
            record(k, old_hub, recorded, i, batch);
            first_candidate[k] = i;
          } else if (i + 1 - recorded == batch_points) {
            record(k, old_hub, recorded, i + 1, batch);
            recorded = i + 1;
          }
        }
        if (first_candidate[k] == none) record(k, old_hub, recorded, bounds[k + 1], batch);
      },
      c.board);

  const auto merging = std::find_if(first_candidate.begin(), first_candidate.end(),
                                    [](std::size_t i) { return i != none; });
  if (merging != first_candidate.end()) {
    const auto first_part = static_cast<std::size_t>(merging - first_candidate.begin());
    const std::size_t merged = *merging;
    c.merge_into_point(t, hub, points[merged]);
    on_workers(
        workers,
        [&](std::size_t k) {
          if (k < first_part) return;
          anchor_reads(c.W, t);
          std::vector<OnDemandCells::Placement> batch;
          if (k == first_part) {
            record(k, hub.id, merged + 1, bounds[k + 1], batch);
            return;
          }
          for (std::vector<std::int32_t>& list : parts[k].zone) list.clear();
          record(k, hub.id, bounds[k], bounds[k + 1], batch);
        },
        c.board);
  }
  c.W.cells->drop_all(drops);
  for (std::size_t z = 0; z < zone_count; ++z) {
    for (const ZoneSet& part : parts) {
      zones[z].insert(zones[z].end(), part[z].begin(), part[z].end());
    }
  }
}

// The position in `zone` of its point nearest to r, the first on ties (the first point when
// its distance is NaN), as attach_second_kind's scan finds it, searched by `workers` threads
// against one copy of r's row: the zone's cells with r are its own, but other steps may
// write r's row meanwhile. Leaves r anchored on the calling thread.
inline std::size_t nearest_on_shared_cells(OnDemandCells& cells,
                                           const std::vector<std::int32_t>& zone, std::int32_t r,
                                           std::size_t workers, JobBoard* board) {
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  const OnDemandCells::TripleReads reads(cells, r, r, r);
  cells.anchor(r, r, r);
  if (std::isnan(reads.get(r, zone[0]))) return 0;
  const std::vector<std::size_t> bounds = split_bounds(zone.size(), workers);
  // Each part's first nearest point whose distance is a number.
  std::vector<std::pair<double, std::size_t>> nearest(workers, {0.0, none});
  const auto search = [&](std::size_t k) {
    cells.anchor(r, r, r);
    for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
      const double d = reads.get(r, zone[i]);
      if (!std::isnan(d) && (nearest[k].second == none || d < nearest[k].first)) {
        nearest[k] = {d, i};
      }
    }
  };
  on_workers(workers, search, board);
  std::pair<double, std::size_t> chosen{0.0, none};
  for (const auto& part : nearest) {
    if (part.second != none && (chosen.second == none || part.first < chosen.first)) chosen = part;
  }
  return chosen.second;
}

}  // namespace kelvaran
