#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/condensed_matrix.hpp"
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

// The placement of point w: zone 0 when its products are equal within tol (a hub candidate
// when they are also all below tol), else the side of the largest product (earlier side on
// ties), first or second kind by the side test on W(z, w), which serves all three sides.
// Only reads W, and no cell it reads is one a partition writes, so the points of a list can
// be classified in any order, or at once.
PointPlacement classify_point(const CondensedMatrix& W, const Triple& t, double tol,
                              std::int32_t w);

// Records a placement under `hub`: the point joins its zone (a hub candidate zone 0) and
// W(hub, w) gets its distance. An unplaced point changes nothing.
void record_placement(CondensedMatrix& W, ZoneSet& zones, std::int32_t hub, std::int32_t w,
                      const PointPlacement& placement);

// Positions of the four workers' quarters of an n-id list: worker t takes b[t] .. b[t+1]-1,
// with b = 0, n/4, n/2, 3n/4, n.
std::array<std::size_t, 5> quarter_bounds(std::size_t n);

}  // namespace kelvaran
