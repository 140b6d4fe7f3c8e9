#pragma once

#include <cstdint>
#include <string>

#include "core/graph.hpp"

namespace kelvaran::testing {

// One edit chosen by number, as the random-edit test and the fuzzer drive graphs: op % 4 picks
// add_edge(u, v), remove_edge(u, v), retract(u, v) or remove_vertex(u).
inline void apply_edit(Graph& g, unsigned op, std::int32_t u, std::int32_t v) {
  switch (op % 4) {
    case 0:
      g.add_edge(u, v);
      break;
    case 1:
      g.remove_edge(u, v);
      break;
    case 2:
      g.retract(u, v);
      break;
    default:
      g.remove_vertex(u);
      break;
  }
}

// The first broken invariant of the adjacency (no self-loop, every list strictly ascending,
// every edge listed by both ends, every neighbour a vertex), or "" when they all hold.
inline std::string invariant_fault(const Graph& g) {
  for (const auto& [u, list] : g.adjacency) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (list[k] == u) return "self-loop at " + std::to_string(u);
      if (k > 0 && !(list[k - 1] < list[k])) {
        return "list of " + std::to_string(u) + " not strictly ascending";
      }
      const auto other = g.adjacency.find(list[k]);
      if (other == g.adjacency.end()) {
        return std::to_string(list[k]) + " listed by " + std::to_string(u) + " is no vertex";
      }
      if (!contains_sorted(other->second, u)) {
        return "edge " + std::to_string(u) + "-" + std::to_string(list[k]) + " one-sided";
      }
    }
  }
  return "";
}

}  // namespace kelvaran::testing
