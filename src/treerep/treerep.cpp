#include "treerep/treerep.hpp"

#include <limits>
#include <stdexcept>

#include "core/random_source.hpp"
#include "metric/graph_metric.hpp"

namespace kelvaran {

EdgeWeightMap run_treerep(const CondensedMatrix& metric, double tol,
                          const InterruptCheck& interrupted) {
  return Construction(metric.N(), metric.data(), tol, shared_rng(), Partition::four_workers,
                      interrupted)
      .run();
}

void check_condensed_size(std::size_t count, std::int32_t N) {
  if (N < 2) throw std::invalid_argument("array must be size N*(N-1)/2");
  const std::int64_t expected = static_cast<std::int64_t>(N) * (N - 1) / 2;
  if (static_cast<std::uint64_t>(expected) != count) {
    throw std::invalid_argument("array must be size N*(N-1)/2");
  }
  CondensedMatrix::cell_count_for(N);
}

EdgeWeightMap treerep(const double* values, std::size_t count, std::int32_t N, double tol,
                      const InterruptCheck& interrupted) {
  check_condensed_size(count, N);
  return Construction(N, values, tol, shared_rng(), Partition::four_workers, interrupted).run();
}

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
