#pragma once

#include <initializer_list>
#include <tuple>

#include "core/condensed_matrix.hpp"
#include "treerep/run_variables.hpp"

namespace kelvaran::testing {

// A working matrix for n points (size 2n) with the given cells, and the run variables set as
// a run on n points with tolerance tol would set them.
inline CondensedMatrix working_matrix(std::int32_t n, double tol,
                                      std::initializer_list<std::tuple<int, int, double>> cells) {
  treerep_tol = tol;
  treerep_n = n;
  CondensedMatrix w(2 * n);
  for (const auto& [i, j, d] : cells) w.at(i, j) = d;
  return w;
}

}  // namespace kelvaran::testing
