#include "treerep/partition.hpp"

#include <cmath>

#include "treerep/run_variables.hpp"

namespace kelvaran {

PointPlacement classify_point(const CondensedMatrix& W, std::int32_t x, std::int32_t y,
                              std::int32_t z, double tol, std::int32_t w) {
  const double wx = W.get(w, x);
  const double wy = W.get(w, y);
  const double wz = W.get(w, z);
  const double a = ((wx + wy) - W.get(x, y)) * 0.5;
  const double b = ((wy + wz) - W.get(y, z)) * 0.5;
  const double c = ((wx + wz) - W.get(z, x)) * 0.5;
  double m = a;
  if (b > m) m = b;
  if (c > m) m = c;

  if (std::abs(a - b) < tol && std::abs(b - c) < tol && std::abs(c - a) < tol) {
    const double mean = ((a + b) + c) / 3;
    const bool at_hub = a < tol && b < tol && c < tol;
    return {at_hub ? PointPlacement::hub_candidate : std::uint8_t{0}, mean};
  }
  // The z distance serves the side test of all three sides (z != w: no diagonal cell).
  const double dz = W.get(z, w);
  if (a == m) return {(std::abs(dz - b) < tol || std::abs(dz - c) < tol) ? std::uint8_t{1} : std::uint8_t{2}, a};
  if (b == m) return {(std::abs(dz - a) < tol || std::abs(dz - c) < tol) ? std::uint8_t{3} : std::uint8_t{4}, b};
  if (c == m) return {(std::abs(dz - b) < tol || std::abs(dz - a) < tol) ? std::uint8_t{5} : std::uint8_t{6}, c};
  return {PointPlacement::unplaced, 0.0};  // a is NaN
}

void record_placement(CondensedMatrix& W, ZoneSet& zones, std::int32_t hub, std::int32_t w,
                      const PointPlacement& placement) {
  if (placement.kind == PointPlacement::unplaced) return;
  const std::size_t zone = placement.kind == PointPlacement::hub_candidate ? 0 : placement.kind;
  zones[zone].push_back(w);
  W.at(hub, w) = placement.distance;
}

void merge_into_point(Graph& tree, CondensedMatrix& W, SteinerPool& pool, std::int32_t first_steiner,
                      std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t hub,
                      std::int32_t w) {
  // j == hub reads the shared diagonal cell, so W(w, hub) receives its value.
  for (std::int32_t j = first_steiner; j < W.N(); ++j) W.at(w, j) = W.at(hub, j);
  W.at(hub, x) = 0.0;
  W.at(hub, y) = 0.0;
  W.at(hub, z) = 0.0;
  tree.retract(w, hub);
  pool.push_back(hub);
}

void place_point(Graph& tree, CondensedMatrix& W, SteinerPool& pool, ZoneSet& zones, std::int32_t x,
                 std::int32_t y, std::int32_t z, std::int32_t& hub, bool& merged, std::int32_t w) {
  const PointPlacement placement = classify_point(W, x, y, z, treerep_tol, w);
  if (placement.kind == PointPlacement::hub_candidate && !merged) {
    merged = true;
    merge_into_point(tree, W, pool, treerep_n, x, y, z, hub, w);
    hub = w;
    return;
  }
  record_placement(W, zones, hub, w, placement);
}

void partition_zones(Graph& tree, CondensedMatrix& W, const std::vector<std::int32_t>& points,
                     SteinerPool& pool, ZoneSet& zones, std::int32_t x, std::int32_t y,
                     std::int32_t z, std::int32_t& hub, bool& merged) {
  for (const std::int32_t w : points) place_point(tree, W, pool, zones, x, y, z, hub, merged, w);
}

}  // namespace kelvaran
