#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"

namespace kelvaran {

// The triple of a step still to be run.
struct Triple {
  std::int32_t x;
  std::int32_t y;
  std::int32_t z;
};

// Prepares the second-kind attachment of a zone on the side of vertex a, at hub r: takes the
// zone's point c nearest to r out of the zone (the first on ties), cuts the edge a-r, and
// returns the triple (a, r, c) of the step that places a new Steiner vertex on that edge with
// the rest of the zone as its points. An empty zone changes nothing and returns no triple.
std::optional<Triple> attach_second_kind(Graph& tree, const CondensedMatrix& W,
                                         std::vector<std::int32_t>& zone, std::int32_t a,
                                         std::int32_t r);

}  // namespace kelvaran
