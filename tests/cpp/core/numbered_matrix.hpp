#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/condensed_matrix.hpp"

namespace kelvaran::testing {

// n points whose condensed cell k holds k, so that a read names the cell it came from.
inline CondensedMatrix numbered(std::int32_t n) {
  std::vector<double> values(CondensedMatrix::cell_count_for(n));
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>(k);
  return CondensedMatrix(n, values.data());
}

}  // namespace kelvaran::testing
