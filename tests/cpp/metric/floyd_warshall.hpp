#pragma once

#include <limits>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"

namespace kelvaran::testing {

// The literal all-pairs relaxation, intermediate vertex outermost: the oracle for the
// breadth-first graph metric. Throws "index out of bounds" for ids outside 0..n-1.
inline CondensedMatrix floyd_warshall(const Graph& graph, double margin) {
  const auto n = static_cast<std::int32_t>(graph.adjacency.size());
  CondensedMatrix w(n);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) w.at(i, j) = std::numeric_limits<double>::infinity();
  for (const auto& [u, list] : graph.adjacency)
    for (const int v : list) w.at(u, v) = 1.0;
  for (int c = 0; c < n; ++c)
    for (int j = 0; j < n; ++j)
      for (int k = j + 1; k < n; ++k) {
        if (k == c || j == c) continue;
        if (w.at(j, k) > (w.at(c, k) + w.at(j, c)) + margin) w.at(j, k) = w.at(j, c) + w.at(c, k);
      }
  return w;
}

}  // namespace kelvaran::testing
