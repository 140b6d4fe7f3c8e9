#include "embedding/treerep_graph.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/condensed_matrix.hpp"
#include "metric/graph_metric.hpp"

namespace kelvaran {

EdgeWeightMap treerep_graph(const Graph& G, double tol, const InterruptCheck& interrupted) {
  // The size error must not wait for a metric that takes minutes and gigabytes to compute.
  if (G.adjacency.size() >= 3) {
    const std::int64_t m = 2 * static_cast<std::int64_t>(G.adjacency.size());
    if (m > std::numeric_limits<std::int32_t>::max()) throw std::length_error("vector too long");
    CondensedMatrix::cell_count_for(static_cast<std::int32_t>(m));
  }
  return run_treerep(shortest_path_metric(G, /*relax_margin=*/0.1, interrupted), tol, interrupted);
}

}  // namespace kelvaran
