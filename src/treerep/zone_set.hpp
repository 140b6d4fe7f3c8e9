#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kelvaran {

// The zones into which a step sorts its points. Zone 0 branches off at the hub; each side of
// the triple has a first-kind zone, recursed into with the side's vertex, and a second-kind
// zone, attached on the edge between that vertex and the hub.
enum Zone : std::uint8_t {
  at_hub = 0,
  z_first = 1,
  z_second = 2,
  x_first = 3,
  x_second = 4,
  y_first = 5,
  y_second = 6,
};
constexpr std::size_t zone_count = 7;

// The seven zone lists of a step, each in placement order.
struct ZoneSet {
  std::array<std::vector<std::int32_t>, zone_count> zone;

  std::vector<std::int32_t>& operator[](std::size_t k) { return zone[k]; }
  const std::vector<std::int32_t>& operator[](std::size_t k) const { return zone[k]; }
};

// The free Steiner ids of a run as a stack, top at the back. A step pops its hub; a merge
// pushes the hub's id back, so the next step to begin reuses it.
using SteinerPool = std::vector<std::int32_t>;

// The three vertices a step starts from.
struct Triple {
  std::int32_t x;
  std::int32_t y;
  std::int32_t z;
};

// A step's hub: the Steiner id it took from the pool, or the vertex that took its place.
struct Hub {
  std::int32_t id;
  // True once a vertex took the Steiner vertex's place; at most once per step.
  bool merged;
  // True when the popped id had never been handed out before, so that its cells with the
  // points all still hold 0.0.
  bool fresh;
};

}  // namespace kelvaran
