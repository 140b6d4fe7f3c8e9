#pragma once

#include <cstddef>
#include <initializer_list>
#include <random>
#include <tuple>
#include <vector>

#include "core/random_source.hpp"
#include "treerep/construction.hpp"

namespace kelvaran::testing {

// A construction over n points whose input distances are all 0.0, with the given cells
// written into its working matrix (of size 2n), tolerance tol and an engine of its own.
struct TestRun {
  std::vector<double> input;
  RandomEngine rng = seeded_engine();
  Construction c;

  TestRun(std::int32_t n, double tol, std::initializer_list<std::tuple<int, int, double>> cells,
          Partition partition = Partition::four_workers)
      : input(static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2, 0.0),
        c(n, input.data(), tol, rng, partition) {
    for (const auto& [i, j, d] : cells) c.W.at(i, j) = d;
  }
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;
};

// n points of dim coordinates in the unit cube, or on a coarse grid of 3 values a side, whose
// coincident points and equal distances make hubs merge into points.
inline std::vector<double> point_cloud(std::int32_t n, std::int32_t dim, bool grid, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(static_cast<std::size_t>(n) * static_cast<std::size_t>(dim));
  for (double& c : x) c = grid ? static_cast<double>(rng() % 3) : u(rng);
  return x;
}

}  // namespace kelvaran::testing
