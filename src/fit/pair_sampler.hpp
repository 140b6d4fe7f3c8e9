#pragma once

#include <cstdint>
#include <vector>

#include "core/weighted_tree.hpp"

namespace kelvaran {

struct PairSampling {
  // Partners per point in all: `near` nearest points by tree path, then uniform random ones.
  // At or beyond n − 1 every pair is taken once. On Euclidean and noisy tree metrics at a few
  // thousand points, 32 with an eighth near came within 1.02–1.04 of the full fit's
  // distortion; more near partners made it worse (half: 1.035–1.05).
  std::int32_t per_point = 32;
  // -1: an eighth of per_point, rounded up.
  std::int32_t near = -1;
  std::uint64_t seed = 0;
  // When positive, the uniform partners are drawn from this many points chosen once at random
  // (landmarks), so that a source searched from one end (a graph) serves many pairs.
  std::int32_t landmarks = 0;
  int n_threads = 1;
};

struct SampledPairs {
  std::vector<std::int32_t> i, j;
};

// Point pairs of `tree` for a sampled fit, in the order the pair fit sweeps them (SweepTiles of
// its layout; point by point within a tile pair). For each point i: its
// nearest points by tree path (a Dijkstra search from i that looks at a bounded number of
// vertices, starting each vertex's neighbours at a random one so that the many leaves of a
// star spread their choices), then uniform ones; no pair twice from one point, a near pair
// kept once when both ends chose it, and a uniform pair dropped when the partner chose i as a
// near one. Each point draws from its own stream of (seed, i), so the pairs depend on neither
// the thread count nor the order of work. Negative lengths count as 0. Throws
// std::invalid_argument for per_point < 1, near < -1, landmarks < 0 or n_threads < 1.
SampledPairs sample_pairs(const WeightedTree& tree, const PairSampling& sampling);

}  // namespace kelvaran
