#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.hpp"

namespace kelvaran::testing {

// The compressed adjacency a GraphSource reads: the neighbours of v in 0..n-1 at
// targets[offsets[v]] .. targets[offsets[v+1]-1]; a vertex the graph lacks has none.
struct Csr {
  std::vector<std::int64_t> offsets;
  std::vector<std::int32_t> targets;
};

inline Csr csr_of(const Graph& g, std::int32_t n) {
  Csr c{{0}, {}};
  for (std::int32_t v = 0; v < n; ++v) {
    const auto it = g.adjacency.find(v);
    if (it != g.adjacency.end()) {
      c.targets.insert(c.targets.end(), it->second.begin(), it->second.end());
    }
    c.offsets.push_back(static_cast<std::int64_t>(c.targets.size()));
  }
  return c;
}

}  // namespace kelvaran::testing
