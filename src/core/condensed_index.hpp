#pragma once

#include <cstddef>

namespace kelvaran {

// Where row i < n of an n-point matrix's strict upper triangle starts when stored row by row
// (scipy's pdist layout); row i holds the n-1-i cells (i, j), j > i. Unsigned arithmetic
// wraps consistently, so the one form serves every caller.
constexpr std::size_t condensed_row(std::size_t n, std::size_t i) {
  return i * n - i * (i + 1) / 2;
}

// Position of cell (i, j), i < j < n, in that layout.
constexpr std::size_t condensed_index(std::size_t n, std::size_t i, std::size_t j) {
  return condensed_row(n, i) + (j - i - 1);
}

}  // namespace kelvaran
