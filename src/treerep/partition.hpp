#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "treerep/construction.hpp"
#include "treerep/zone_set.hpp"

namespace kelvaran {

// Where one point of a step goes, decided from its three Gromov products at x, y, z alone.
struct PointPlacement {
  // A zone, or one of these.
  static constexpr std::uint8_t hub_candidate = 7;  // coincides with the hub
  static constexpr std::uint8_t unplaced = 8;       // first product NaN: joins no zone

  std::uint8_t kind;
  // The distance to store in W(hub, w); for a hub candidate, the one it gets in zone 0.
  double distance;
};

// The triple's own cells, which every point's placement reads: read once per step, as on
// shared cells each read takes a lock. No partition writes them.
struct TriplePairs {
  double xy;
  double yz;
  double zx;
};
template <class Cells>
TriplePairs triple_pairs(const Cells& W, const Triple& t) {
  return {W.get(t.x, t.y), W.get(t.y, t.z), W.get(t.z, t.x)};
}

// The placement of point w: zone 0 when its products are equal within tol (a hub candidate
// when they are also all below tol), else the side of the largest product (earlier side on
// ties), first or second kind by the side test on W(w, z), which serves all three sides.
// Only reads W, and no cell it reads is one a partition writes, so the points of a list can
// be classified in any order, or at once.
template <class Cells>
PointPlacement classify_point(const Cells& W, const Triple& t, const TriplePairs& pairs, double tol,
                              std::int32_t w) {
  const double wx = W.get(w, t.x);
  const double wy = W.get(w, t.y);
  const double wz = W.get(w, t.z);
  const double a = ((wx + wy) - pairs.xy) * 0.5;  // product of x and y: the z side
  const double b = ((wy + wz) - pairs.yz) * 0.5;  // of y and z: the x side
  const double c = ((wx + wz) - pairs.zx) * 0.5;  // of z and x: the y side
  double m = a;
  if (b > m) m = b;
  if (c > m) m = c;

  if (std::abs(a - b) < tol && std::abs(b - c) < tol && std::abs(c - a) < tol) {
    const bool at_the_hub = a < tol && b < tol && c < tol;
    return {at_the_hub ? PointPlacement::hub_candidate : std::uint8_t{at_hub}, ((a + b) + c) / 3};
  }
  // One rule for the three sides: the side of the largest product is of the first kind when
  // the distance to z matches one of the other two products.
  const auto side = [&](Zone first, Zone second, double largest, double p, double q) {
    const bool first_kind = std::abs(wz - p) < tol || std::abs(wz - q) < tol;
    return PointPlacement{first_kind ? first : second, largest};
  };
  if (a == m) return side(z_first, z_second, a, b, c);
  if (b == m) return side(x_first, x_second, b, a, c);
  if (c == m) return side(y_first, y_second, c, b, a);
  return {PointPlacement::unplaced, 0.0};  // a is NaN
}

// The zone a placement that is not unplaced joins.
inline std::size_t zone_of(const PointPlacement& placement) {
  return placement.kind == PointPlacement::hub_candidate ? std::size_t{at_hub} : placement.kind;
}

inline bool first_kind_zone(std::size_t zone) {
  return zone == z_first || zone == x_first || zone == y_first;
}

// Stores the cell W(hub, w) of a placement into `zone`. On-demand cells, whose memory grows with
// what they hold, keep only the cells later steps read (see OnDemandCells::place); the dense
// matrix has the room and stores every one.
inline void store_placement(DenseCells& W, std::int32_t hub, std::int32_t w, std::size_t,
                            double distance) {
  W.set(hub, w, distance);
}
inline void store_placement(OnDemandCells& W, std::int32_t hub, std::int32_t w, std::size_t zone,
                            double distance) {
  W.place(hub, w, distance, first_kind_zone(zone));
}
template <class Cells>
void store_placement(CellsView<Cells>& W, std::int32_t hub, std::int32_t w, std::size_t zone,
                     double distance) {
  store_placement(*W.cells, hub, w, zone, distance);
}

// Hints that a step will soon read point w's cells; the dense matrix's reads need no hint.
inline void prefetch_point(const DenseCells&, std::int32_t) {}
inline void prefetch_point(const OnDemandCells& W, std::int32_t w) { W.prefetch(w); }
template <class Cells>
void prefetch_point(const CellsView<Cells>& W, std::int32_t w) {
  prefetch_point(*W.cells, w);
}

// Tells on-demand cells which triple the next reads on this thread are against; the dense
// matrix reads alike in any order.
inline void anchor_reads(DenseCells&, const Triple&) {}
inline void anchor_reads(OnDemandCells& W, const Triple& t) { W.anchor(t.x, t.y, t.z); }
template <class Cells>
void anchor_reads(CellsView<Cells>& W, const Triple& t) {
  anchor_reads(*W.cells, t);
}

// Records a placement under `hub`: the point joins its zone (a hub candidate zone 0) and
// W(hub, w) gets its distance. An unplaced point changes nothing.
template <class Cells>
void record_placement(Cells& W, ZoneSet& zones, std::int32_t hub, std::int32_t w,
                      const PointPlacement& placement) {
  if (placement.kind == PointPlacement::unplaced) return;
  const std::size_t zone = zone_of(placement);
  zones[zone].push_back(w);
  store_placement(W, hub, w, zone, placement.distance);
}

// Positions of the four workers' quarters of an n-id list: worker t takes b[t] .. b[t+1]-1,
// with b = 0, n/4, n/2, 3n/4, n.
inline std::array<std::size_t, 5> quarter_bounds(std::size_t n) {
  return {0, n / 4, n / 2, (3 * n) / 4, n};
}

// Positions of `parts` near-equal parts of an n-id list: part k takes b[k] .. b[k+1]-1.
inline std::vector<std::size_t> split_bounds(std::size_t n, std::size_t parts) {
  std::vector<std::size_t> b(parts + 1);
  for (std::size_t k = 0; k <= parts; ++k) b[k] = k * (n / parts) + (k * (n % parts)) / parts;
  return b;
}

// The construction's partition steps below are definitions only, compiled once per Cells type
// where the construction is instantiated (treerep/construction.cpp).

template <class Cells>
void BasicConstruction<Cells>::merge_into_point(const Triple& t, Hub& hub, std::int32_t w) {
  const std::int32_t r = hub.id;
  // The cell (r, r) is the shared scratch cell, so W(w, r) receives its value.
  W.inherit_cells(w, r, n_);
  W.set(r, t.x, 0.0);
  W.set(r, t.y, 0.0);
  W.set(r, t.z, 0.0);
  tree.retract(w, r);
  if (!zoned_) pool.push_back(r);
  hub.id = w;
  hub.merged = true;
}

template <class Cells>
void BasicConstruction<Cells>::partition_zones(const std::vector<std::int32_t>& points,
                                               const Triple& t, Hub& hub, ZoneSet& zones) {
  const TriplePairs pairs = triple_pairs(W, t);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i + OnDemandCells::prefetch_distance < points.size()) {
      prefetch_point(W, points[i + OnDemandCells::prefetch_distance]);
    }
    const std::int32_t w = points[i];
    const PointPlacement placement = classify_point(W, t, pairs, tol_, w);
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
  if constexpr (Cells::concurrent_writes) {
    const std::size_t threshold =
        partition_ == Partition::four_workers                 ? parallel_partition_threshold
        : partition_ == Partition::four_workers_on_long_lists ? long_list_threshold
                                                              : points.size() + 1;
    if (points.size() >= threshold) {
      if constexpr (std::is_same_v<Cells, CellsView<OnDemandCells>>) {
        const std::size_t workers =
            std::clamp<std::size_t>(points.size() / points_per_worker, 2, partition_workers);
        partition_on_shared_cells(*this, points, t, hub, zones, workers);
      } else {
        partition_zones_parallel(points, t, hub, zones);
      }
      return;
    }
  }
  partition_zones(points, t, hub, zones);
}

}  // namespace kelvaran
