/*
 * Runs zones of a larger construction on their own rows and joins parts' edges into one list.
 * run_handed_zones translates run ids to local rows, seeds the cells, runs the tasks and
 * translates the resulting edges back. stitch_zones nets each edge's holds against its cuts and
 * closes the gaps in the Steiner numbering. It needs every held list in ascending edge order,
 * which order_held_edges produces and run_handed_zones restores after translating.
 */
#include "treerep/zone_split.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "parallel/block_scheduler.hpp"

namespace kelvaran {

namespace {

// One part's word on an edge: it holds it (+1, with its length) or cut it (-1).
struct Event {
  EdgeKey edge;
  std::size_t part;
  int delta;
  double length;
};

// Puts all events of an edge side by side, and orders them by part so that the length stitch_zones
// picks does not depend on thread timing.
bool before(const Event& a, const Event& b) {
  return a.edge != b.edge ? a.edge < b.edge : a.part < b.part;
}

// The runs, each in order, merged two at a time: merging beats sorting millions of events.
std::vector<Event> merged(std::vector<std::vector<Event>> runs) {
  if (runs.empty()) return {};
  while (runs.size() > 1) {
    // Five runs become three, then two, then one; an odd last run moves over unmerged.
    std::vector<std::vector<Event>> next((runs.size() + 1) / 2);
    for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
      next[r / 2].resize(runs[r].size() + runs[r + 1].size());
      std::merge(runs[r].begin(), runs[r].end(), runs[r + 1].begin(), runs[r + 1].end(),
                 next[r / 2].begin(), before);
    }
    if (runs.size() % 2 == 1) next.back() = std::move(runs.back());
    runs = std::move(next);
  }
  return std::move(runs[0]);
}

// The events of `list` whose edge's smaller end lies in [lo, hi); the list is in edge order.
template <class List, class Edge>
std::pair<std::size_t, std::size_t> end_range(const List& list, const Edge& edge, std::int64_t lo,
                                              std::int64_t hi) {
  // The binary search works because edges in ascending order also have ascending smaller ends.
  // Ranges are half open, so neighbouring ones share no edge.
  const auto at = [&](std::int64_t v) {
    return static_cast<std::size_t>(
        std::partition_point(list.begin(), list.end(),
                             [&](const auto& e) { return edge(e).first < v; }) -
        list.begin());
  };
  return {at(lo), at(hi)};
}

}  // namespace

EdgeList stitch_zones(std::int32_t n, const std::vector<ZonePart>& parts, int threads) {
  std::vector<Event> cut;
  std::size_t held = 0;
  // One past the greatest id that a held or cut edge names, and at least n. It sizes the Steiner
  // tables below; 64 bits keep the + 1 from overflowing.
  std::int64_t span = n;
  const auto reach = [&span](const EdgeKey& e) {
    span = std::max<std::int64_t>(span, std::max(e.first, e.second) + std::int64_t{1});
  };
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (const EdgeKey& e : parts[p].detached) {
      cut.push_back({e, p, -1, 0.0});
      reach(e);
    }
    held += parts[p].held.size();
    for (const auto& [e, length] : parts[p].held) reach(e);
  }
  std::sort(cut.begin(), cut.end(), before);

  // Edges are stitched in ranges of their smaller end, each range on its own.
  const std::size_t workers = thread_count(threads, held / 4096 + 1);
  const std::size_t blocks = workers == 1 ? 1 : 4 * workers;
  // A span of 10 in 4 blocks gives the bounds 0, 2, 5, 7, 10. The last bound equals span, so no
  // edge falls outside the ranges.
  const auto bound = [&](std::size_t b) {
    return static_cast<std::int64_t>(static_cast<std::size_t>(span) * b / blocks);
  };
  const auto held_edge = [](const std::pair<EdgeKey, double>& e) { return e.first; };
  const auto cut_edge = [](const Event& e) { return e.edge; };
  std::vector<EdgeList> stitched(blocks);
  // Whether Steiner id n + s is left in the tree; ranges mark ids they share.
  const auto steiner_count = static_cast<std::size_t>(span > n ? span - n : 0);
  const std::unique_ptr<std::atomic<bool>[]> left(new std::atomic<bool>[steiner_count]());
  run_blocks(blocks, static_cast<int>(workers), [&](std::size_t b, std::size_t) {
    const std::int64_t lo = bound(b);
    const std::int64_t hi = bound(b + 1);
    std::vector<std::vector<Event>> runs;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const auto [first, last] = end_range(parts[p].held, held_edge, lo, hi);
      std::vector<Event>& run = runs.emplace_back();
      run.reserve(last - first);
      for (std::size_t k = first; k < last; ++k) {
        run.push_back({parts[p].held[k].first, p, 1, parts[p].held[k].second});
      }
    }
    const auto [first, last] = end_range(cut, cut_edge, lo, hi);
    runs.emplace_back(cut.begin() + static_cast<std::ptrdiff_t>(first),
                      cut.begin() + static_cast<std::ptrdiff_t>(last));
    const std::vector<Event> events = merged(std::move(runs));
    EdgeList& tree = stitched[b];
    // An edge held by parts 0 and 3 and cut by part 1 counts 1 - 1 + 1 = 1 and stays, with part
    // 3's length; held once and cut once, it counts 0 and is dropped.
    for (std::size_t i = 0; i < events.size();) {
      int count = 0;
      double length = 0.0;
      std::size_t j = i;
      for (; j < events.size() && events[j].edge == events[i].edge; ++j) {
        count += events[j].delta;
        if (events[j].delta > 0) length = events[j].length;
      }
      if (count > 0) {
        const EdgeKey& e = events[i].edge;
        tree.emplace_back(e, length);
        for (const std::int32_t v : {e.first, e.second}) {
          // Ranges that mark the same id all store true, and the flags are read only after
          // run_blocks returns, so relaxed order is enough.
          if (v >= n) left[static_cast<std::size_t>(v - n)].store(true, std::memory_order_relaxed);
        }
      }
      i = j;
    }
  });

  // The renumbering keeps the order of ids, so the ranges stay in ascending order.
  std::vector<std::int32_t> renumbered(steiner_count);
  std::int32_t next = n;
  for (std::size_t s = 0; s < steiner_count; ++s) {
    // With n = 5 and only 6 and 8 left, 6 becomes 5 and 8 becomes 6. An id that is not left gets a
    // number too, but no stitched edge names it.
    renumbered[s] = next;
    if (left[s].load(std::memory_order_relaxed)) ++next;
  }
  // Sizes 3, 0, 2 give offsets 0, 3, 3, 5, so each range fills its own stretch of edges without a
  // lock.
  std::vector<std::size_t> offset(blocks + 1, 0);
  for (std::size_t b = 0; b < blocks; ++b) offset[b + 1] = offset[b] + stitched[b].size();
  EdgeList edges(offset[blocks]);
  run_blocks(blocks, static_cast<int>(workers), [&](std::size_t b, std::size_t) {
    const auto id = [&](std::int32_t v) {
      return v < n ? v : renumbered[static_cast<std::size_t>(v - n)];
    };
    std::size_t k = offset[b];
    for (const auto& [e, length] : stitched[b]) {
      const std::int32_t a = id(e.first);
      const std::int32_t c = id(e.second);
      edges[k++] = {{std::min(a, c), std::max(a, c)}, length};
    }
    EdgeList().swap(stitched[b]);
  });
  return edges;
}

// Leaves one entry per edge. The sort is stable and unique keeps the first of equals, so for a
// repeated edge the length that came earliest in the list survives.
void order_held_edges(EdgeList& held) {
  const auto by_edge = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(held.begin(), held.end(), by_edge);
  const auto same_edge = [](const auto& a, const auto& b) { return a.first == b.first; };
  held.erase(std::unique(held.begin(), held.end(), same_edge), held.end());
}

std::vector<ZonePart> run_handed_zones(DistanceSource& local, std::int32_t n,
                                       const std::vector<std::int32_t>& ids,
                                       const std::vector<HandedCell>& cells,
                                       const std::vector<HandedZone>& zones, double tol,
                                       int threads, const InterruptCheck& interrupted) {
  const std::int32_t m = local.size();
  if (static_cast<std::size_t>(m) != ids.size()) {
    throw std::invalid_argument("a zone's coordinates must be one row per id");
  }
  std::unordered_map<std::int32_t, std::int32_t> position;
  position.reserve(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::int32_t id = ids[k];
    // A repeated id would claim two rows for one point, so a failed emplace is refused along with
    // ids outside 0..n-1.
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
  // Inverse of to_local. With n = 100 and ids {7, 42, 9}, m is 3: Steiner vertex 142 becomes 3 + 1
  // = 4 there, and 4 becomes 100 + ids[1] = 142 here.
  const auto to_run = [&](std::int32_t v) {
    return v < m ? ids[static_cast<std::size_t>(v)] : n + ids[static_cast<std::size_t>(v - m)];
  };

  // One thread also leaves W unshared and selects the one-thread partition below.
  if (!local.concurrent_reads()) threads = 1;
  OnDemandCells W(local, threads);
  std::vector<ZoneTask> tasks;
  tasks.reserve(zones.size());
  // The handed values go in before W is shared and before any task runs, so that steps find them
  // in place.
  for (const HandedCell& c : cells) W.set(to_local(c.u), to_local(c.v), c.value);
  for (const HandedZone& zone : zones) {
    ZoneTask& task = tasks.emplace_back();
    task.points.resize(zone.points.size());
    std::transform(zone.points.begin(), zone.points.end(), task.points.begin(), to_local);
    task.triple = {to_local(zone.triple.x), to_local(zone.triple.y), to_local(zone.triple.z)};
    task.key = zone.key;
  }
  // Shared cells take the writes of partition workers too.
  if (threads != 1) W.share();
  std::vector<ZonePart> own = run_zone_tasks(
      W, m, tol, std::move(tasks), threads,
      threads != 1 ? Partition::four_workers_on_long_lists : Partition::one_thread, interrupted);
  W.release(threads);

  // Translation can swap an edge's ends: with ids {42, 7}, local edge (0, 1) becomes (42, 7) and
  // is stored as (7, 42).
  const auto run_edge = [&](const EdgeKey& e) {
    const std::int32_t a = to_run(e.first);
    const std::int32_t b = to_run(e.second);
    return std::make_pair(std::min(a, b), std::max(a, b));
  };
  std::vector<ZonePart> parts(own.size());
  // Each block touches only its own entries of own and parts, and to_run only reads ids, so the
  // blocks need no lock.
  run_blocks(own.size(), static_cast<int>(own.size()), [&](std::size_t p, std::size_t) {
    for (const auto& [e, length] : own[p].held) parts[p].held.emplace_back(run_edge(e), length);
    // The run's ids order the edges otherwise than the zone's.
    std::sort(parts[p].held.begin(), parts[p].held.end());
    // Cut edges keep the order they came in; stitch_zones sorts those of all parts together.
    for (const EdgeKey& e : own[p].detached) parts[p].detached.push_back(run_edge(e));
    own[p] = ZonePart();
  });
  return parts;
}

ZonePart run_handed_zone(DistanceSource& local, std::int32_t n, const HandedZone& zone, double tol,
                         const InterruptCheck& interrupted) {
  // The zone serves both as the single task and as the source of the ids and cells that task is
  // translated with.
  std::vector<ZonePart> parts =
      run_handed_zones(local, n, zone.ids, zone.cells, {zone}, tol, 1, interrupted);
  return std::move(parts.front());
}

}  // namespace kelvaran
