/*
 * Starts a construction from a CondensedMatrix or a raw array, with shared_rng as its random
 * source and four partition workers; only the raw array has its size checked here, before the run
 * gets it.
 */
#include "treerep/treerep.hpp"

#include <stdexcept>

#include "core/random_source.hpp"

namespace kelvaran {

EdgeWeightMap run_treerep(const CondensedMatrix& metric, double tol,
                          const InterruptCheck& interrupted) {
  return Construction(metric.N(), metric.data(), tol, shared_rng(), Partition::four_workers,
                      interrupted)
      .run();
}

void check_condensed_size(std::size_t count, std::int32_t N) {
  if (N < 2) throw std::invalid_argument("array must be size N*(N-1)/2");
  // Taken in 64 bits, as N * (N - 1) overflows 32 bits from N = 46342 on; N = 5 expects 10 values.
  const std::int64_t expected = static_cast<std::int64_t>(N) * (N - 1) / 2;
  if (static_cast<std::uint64_t>(expected) != count) {
    throw std::invalid_argument("array must be size N*(N-1)/2");
  }
  // The returned count is not used; the call matters only when it throws.
  CondensedMatrix::cell_count_for(N);
}

EdgeWeightMap treerep(const double* values, std::size_t count, std::int32_t N, double tol,
                      const InterruptCheck& interrupted) {
  check_condensed_size(count, N);
  return Construction(N, values, tol, shared_rng(), Partition::four_workers, interrupted).run();
}

}  // namespace kelvaran
