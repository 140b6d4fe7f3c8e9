/*
 * Sorts a step's points into zones around a hub, one after another or through the four-worker
 * pass, depending on the list's length and the cell type. The first point found to coincide with
 * an unmerged hub replaces it, and the points after it are recorded under that point's id.
 */
#include "treerep/partition.hpp"

#include "treerep/construction.hpp"

namespace kelvaran {

std::array<std::size_t, 5> quarter_bounds(std::size_t n) {
  return {0, n / 4, n / 2, (3 * n) / 4, n};
}

template <class Cells>
void BasicConstruction<Cells>::merge_into_point(const Triple& t, Hub& hub, std::int32_t w) {
  const std::int32_t r = hub.id;
  // The cell (r, r) is the shared scratch cell, so W(w, r) receives its value.
  W.inherit_cells(w, r, n_);
  // These cells are cleared only after the copy above: a triple vertex may itself be a Steiner id,
  // and w would then inherit 0.0 instead of r's distance to it.
  W.set(r, t.x, 0.0);
  W.set(r, t.y, 0.0);
  W.set(r, t.z, 0.0);
  tree.retract(w, r);
  // r is free for reuse from here on, so its cells and tree edges must already be dealt with.
  pool.push_back(r);
  hub.id = w;
  hub.merged = true;
}

template <class Cells>
void BasicConstruction<Cells>::partition_zones(const std::vector<std::int32_t>& points,
                                               const Triple& t, Hub& hub, ZoneSet& zones) {
  for (const std::int32_t w : points) {
    const PointPlacement placement = classify_point(W, t, tol_, w);
    // Once hub.merged is set, further candidates are recorded like other points, and hub.id is
    // read afresh for each of them because a merge changes it.
    if (placement.kind == PointPlacement::hub_candidate && !hub.merged) {
      merge_into_point(t, hub, w);
    } else {
      record_placement(W, zones, hub.id, w, placement);
    }
  }
}

template <class Cells>
void BasicConstruction<Cells>::partition(const std::vector<std::int32_t>& points, const Triple& t,
                                         Hub& hub, ZoneSet& zones) {
  // The last case puts the threshold one above the list's length, so the test below always picks
  // the sequential pass. A list exactly as long as one of the other thresholds goes to the
  // workers.
  const std::size_t threshold = partition_ == Partition::four_workers ? parallel_partition_threshold
                                : partition_ == Partition::four_workers_on_long_lists
                                    ? long_list_threshold
                                    : points.size() + 1;
  // OnDemandCells sets concurrent_writes to false, so its lists are partitioned sequentially
  // whatever their length.
  if (!Cells::concurrent_writes || points.size() < threshold) {
    partition_zones(points, t, hub, zones);
  } else {
    partition_zones_parallel(points, t, hub, zones);
  }
}

template void BasicConstruction<DenseCells>::merge_into_point(const Triple&, Hub&, std::int32_t);
template void BasicConstruction<DenseCells>::partition_zones(const std::vector<std::int32_t>&,
                                                             const Triple&, Hub&, ZoneSet&);
template void BasicConstruction<DenseCells>::partition(const std::vector<std::int32_t>&,
                                                       const Triple&, Hub&, ZoneSet&);
template void BasicConstruction<OnDemandCells>::merge_into_point(const Triple&, Hub&, std::int32_t);
template void BasicConstruction<OnDemandCells>::partition_zones(const std::vector<std::int32_t>&,
                                                                const Triple&, Hub&, ZoneSet&);
template void BasicConstruction<OnDemandCells>::partition(const std::vector<std::int32_t>&,
                                                          const Triple&, Hub&, ZoneSet&);

}  // namespace kelvaran
