#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kelvaran {

// The seven zones into which a step sorts its points, in placement order. Zone 0 branches
// off at the hub; zones 1-2 lie on the z side, 3-4 on the x side, 5-6 on the y side. The odd
// zone of each side is recursed into, the even one goes to the second-kind attachment.
struct ZoneSet {
  std::array<std::vector<std::int32_t>, 7> zone;

  std::vector<std::int32_t>& operator[](std::size_t k) { return zone[k]; }
  const std::vector<std::int32_t>& operator[](std::size_t k) const { return zone[k]; }
};

// The free Steiner ids of a run as a stack, top at the back. A step pops its hub; a merge
// pushes the hub's id back, so the next step to begin reuses it.
using SteinerPool = std::vector<std::int32_t>;

}  // namespace kelvaran
