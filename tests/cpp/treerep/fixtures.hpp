#pragma once

#include <initializer_list>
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

}  // namespace kelvaran::testing
