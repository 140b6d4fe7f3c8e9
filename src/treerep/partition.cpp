#include "treerep/partition.hpp"

#include <cmath>

#include "treerep/run_variables.hpp"

namespace kelvaran {
namespace {

void merge_into_point(Graph& tree, CondensedMatrix& W, SteinerPool& pool, std::int32_t x,
                      std::int32_t y, std::int32_t z, SharedHub& shared, std::int32_t w) {
  const std::int32_t r = shared.hub.load();
  // j == r reads the shared diagonal cell, so W(w, r) receives its value.
  for (std::int32_t j = treerep_n; j < W.N(); ++j) W.at(w, j) = W.at(r, j);
  W.at(r, x) = 0.0;
  W.at(r, y) = 0.0;
  W.at(r, z) = 0.0;
  tree.retract(w, r);
  pool.push_back(r);
  // Published last: until now other workers keep storing under the old hub.
  shared.hub.store(w);
}

}  // namespace

void place_point(Graph& tree, CondensedMatrix& W, SteinerPool& pool, ZoneSet& zones, std::int32_t x,
                 std::int32_t y, std::int32_t z, SharedHub& shared, std::int32_t w) {
  const double tol = treerep_tol;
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
    // The test-and-set comes last, so a point that cannot merge never claims the flag.
    if (a < tol && b < tol && c < tol && !shared.merged.exchange(true)) {
      merge_into_point(tree, W, pool, x, y, z, shared, w);
      return;
    }
    zones[0].push_back(w);
    W.at(shared.hub.load(), w) = ((a + b) + c) / 3;
    return;
  }

  // The z distance serves the side test of all three sides (z != w: no diagonal cell).
  const double dz = W.get(z, w);
  std::size_t zone;
  double distance;
  if (a == m) {
    zone = (std::abs(dz - b) < tol || std::abs(dz - c) < tol) ? 1 : 2;
    distance = a;
  } else if (b == m) {
    zone = (std::abs(dz - a) < tol || std::abs(dz - c) < tol) ? 3 : 4;
    distance = b;
  } else if (c == m) {
    zone = (std::abs(dz - b) < tol || std::abs(dz - a) < tol) ? 5 : 6;
    distance = c;
  } else {
    return;  // a is NaN
  }
  zones[zone].push_back(w);
  W.at(shared.hub.load(), w) = distance;
}

void partition_zones(Graph& tree, CondensedMatrix& W, const std::vector<std::int32_t>& points,
                     SteinerPool& pool, ZoneSet& zones, std::int32_t x, std::int32_t y,
                     std::int32_t z, std::int32_t& hub, bool& merged) {
  SharedHub shared{{hub}, {merged}};
  for (const std::int32_t w : points) place_point(tree, W, pool, zones, x, y, z, shared, w);
  hub = shared.hub.load();
  merged = shared.merged.load();
}

}  // namespace kelvaran
