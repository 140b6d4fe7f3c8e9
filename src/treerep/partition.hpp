#pragma once

#include <cstdint>
#include <vector>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"
#include "treerep/zone_set.hpp"

namespace kelvaran {

// Where one point of a step goes, decided from its three Gromov products at x, y, z alone.
struct PointPlacement {
  // Zones 0..6 as in ZoneSet, or one of these.
  static constexpr std::uint8_t hub_candidate = 7;  // coincides with the hub
  static constexpr std::uint8_t unplaced = 8;       // first product NaN: joins no zone

  std::uint8_t kind;
  // The distance to store in W(hub, w); for a hub candidate, the one it gets in zone 0.
  double distance;
};

// The placement of point w: zone 0 when its products are equal within tol (a hub candidate
// when they are also all below tol), else the side of the largest product, first or second
// kind by the side test on W(z, w). Only reads W, and no cell it reads is one the partition
// writes, so the points of a list can be classified in any order or at once.
PointPlacement classify_point(const CondensedMatrix& W, std::int32_t x, std::int32_t y,
                              std::int32_t z, double tol, std::int32_t w);

// Records a placement under `hub`: the point joins its zone (a hub candidate zone 0) and
// W(hub, w) gets its distance. An unplaced point changes nothing.
void record_placement(CondensedMatrix& W, ZoneSet& zones, std::int32_t hub, std::int32_t w,
                      const PointPlacement& placement);

// Point w takes the hub's place: it inherits the hub's distances to every Steiner id (from
// `first_steiner` on), the hub's cells to x, y and z are zeroed, the hub is retracted into w
// and its id pushed back onto the pool.
void merge_into_point(Graph& tree, CondensedMatrix& W, SteinerPool& pool, std::int32_t first_steiner,
                      std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t hub,
                      std::int32_t w);

// Sorts one point into a zone and stores its distance to the hub. The first hub candidate of a
// step (while `merged` is false) takes the hub's place instead: `hub` becomes w and `merged`
// true; later candidates go to zone 0. Reads treerep_tol and treerep_n.
void place_point(Graph& tree, CondensedMatrix& W, SteinerPool& pool, ZoneSet& zones, std::int32_t x,
                 std::int32_t y, std::int32_t z, std::int32_t& hub, bool& merged, std::int32_t w);

// place_point over the whole list, in order, on the calling thread.
void partition_zones(Graph& tree, CondensedMatrix& W, const std::vector<std::int32_t>& points,
                     SteinerPool& pool, ZoneSet& zones, std::int32_t x, std::int32_t y,
                     std::int32_t z, std::int32_t& hub, bool& merged);

}  // namespace kelvaran
