#include "treerep/partition.hpp"

#include <cmath>

#include "treerep/construction.hpp"

namespace kelvaran {

PointPlacement classify_point(const CondensedMatrix& W, const Triple& t, double tol,
                              std::int32_t w) {
  const double wx = W.get(w, t.x);
  const double wy = W.get(w, t.y);
  const double wz = W.get(w, t.z);
  const double a = ((wx + wy) - W.get(t.x, t.y)) * 0.5;  // product of x and y: the z side
  const double b = ((wy + wz) - W.get(t.y, t.z)) * 0.5;  // of y and z: the x side
  const double c = ((wx + wz) - W.get(t.z, t.x)) * 0.5;  // of z and x: the y side
  double m = a;
  if (b > m) m = b;
  if (c > m) m = c;

  if (std::abs(a - b) < tol && std::abs(b - c) < tol && std::abs(c - a) < tol) {
    const bool at_the_hub = a < tol && b < tol && c < tol;
    return {at_the_hub ? PointPlacement::hub_candidate : std::uint8_t{at_hub},
            ((a + b) + c) / 3};
  }
  // One rule for the three sides: the side of the largest product is of the first kind when
  // the distance to z matches one of the other two products.
  const double dz = W.get(t.z, w);
  const auto side = [&](Zone first, Zone second, double largest, double p, double q) {
    const bool first_kind = std::abs(dz - p) < tol || std::abs(dz - q) < tol;
    return PointPlacement{first_kind ? first : second, largest};
  };
  if (a == m) return side(z_first, z_second, a, b, c);
  if (b == m) return side(x_first, x_second, b, a, c);
  if (c == m) return side(y_first, y_second, c, b, a);
  return {PointPlacement::unplaced, 0.0};  // a is NaN
}

void record_placement(CondensedMatrix& W, ZoneSet& zones, std::int32_t hub, std::int32_t w,
                      const PointPlacement& placement) {
  if (placement.kind == PointPlacement::unplaced) return;
  const std::size_t zone =
      placement.kind == PointPlacement::hub_candidate ? std::size_t{at_hub} : placement.kind;
  zones[zone].push_back(w);
  W.at(hub, w) = placement.distance;
}

std::array<std::size_t, 5> quarter_bounds(std::size_t n) {
  return {0, n / 4, n / 2, (3 * n) / 4, n};
}

void Construction::merge_into_point(const Triple& t, Hub& hub, std::int32_t w) {
  const std::int32_t r = hub.id;
  // j == r reads the shared diagonal cell, so W(w, r) receives its value.
  for (std::int32_t j = n_; j < W.N(); ++j) W.at(w, j) = W.at(r, j);
  W.at(r, t.x) = 0.0;
  W.at(r, t.y) = 0.0;
  W.at(r, t.z) = 0.0;
  tree.retract(w, r);
  pool.push_back(r);
  hub.id = w;
  hub.merged = true;
}

void Construction::partition_sequential(const std::vector<std::int32_t>& points, const Triple& t,
                                        Hub& hub, ZoneSet& zones) {
  for (const std::int32_t w : points) {
    const PointPlacement placement = classify_point(W, t, tol_, w);
    if (placement.kind == PointPlacement::hub_candidate && !hub.merged) {
      merge_into_point(t, hub, w);
    } else {
      record_placement(W, zones, hub.id, w, placement);
    }
  }
}

void Construction::partition(const std::vector<std::int32_t>& points, const Triple& t, Hub& hub,
                             ZoneSet& zones) {
  const std::size_t threshold = partition_ == Partition::four_workers ? parallel_partition_threshold
                                : partition_ == Partition::four_workers_on_long_lists
                                    ? long_list_threshold
                                    : points.size() + 1;
  if (points.size() < threshold) {
    partition_sequential(points, t, hub, zones);
  } else {
    partition_parallel(points, t, hub, zones);
  }
}

}  // namespace kelvaran
