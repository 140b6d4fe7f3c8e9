#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/interrupt_check.hpp"

namespace kelvaran {

struct NeighbourJoiningOptions {
  // Threads for building the working matrix, its row sums and the first top-hit lists; the
  // tree does not depend on it. Each join's O(n) update stays on the calling thread: helpers
  // sharing it measured no faster and stalled whenever one of them was preempted.
  int n_threads = 1;
  // Bytes the run may allocate; 0 means the memory the system reports available.
  std::size_t memory_limit = 0;
  InterruptCheck interrupt;
};

// A tree over points 0..N-1 (the leaves) and internal vertices N..2N-3 (in the order they were
// joined): edge k is (u[2k], u[2k+1]) with u[2k] < u[2k+1], ascending, of length lengths[k].
struct JoinedTree {
  std::vector<std::int64_t> pairs;
  std::vector<double> lengths;
};

// Classic neighbour joining (Saitou and Nei; Studier and Keppler) on the condensed distances
// of n points (scipy pdist layout, `count` values), each step joining a pair that minimises
// Q(i, j) = (n - 2) d(i, j) - r(i) - r(j), ties to the lowest pair of working slots, the
// joined node taking the lower slot. Q is searched through top-hit lists of ceil(sqrt(N))
// partners per node (after FastTree), so a step costs O(n) rather than O(n^2); the choices
// equal the exhaustive search's whenever each node's best partner stays within its list.
// Branch lengths are clamped at 0, the sibling taking the whole pair distance, so every
// length is >= 0 and d(i, j) of each joined pair is kept; a tree metric (ties, zero lengths
// and points on internal vertices included) comes back with its path lengths, each point on a
// leaf. Memory: one N x N float64 matrix plus O(N^1.5); refused with std::invalid_argument
// before allocating when beyond the limit, as are a wrong count, n < 1 and NaN, infinite or
// negative distances. The input is only read.
JoinedTree neighbour_joining(std::int32_t n, const double* condensed, std::size_t count,
                             const NeighbourJoiningOptions& options = {});

}  // namespace kelvaran
