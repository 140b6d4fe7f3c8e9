#include "core/condensed_index.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace kelvaran {
namespace {

// Walking the strict upper triangle row by row numbers the cells 0, 1, 2, ...; each row starts
// where the walk reaches it, and the row after the last starts at the cell count.
TEST(CondensedIndex, NumbersTheUpperTriangleRowByRow) {
  for (const std::size_t n : {2u, 3u, 7u, 64u}) {
    std::size_t next = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      EXPECT_EQ(condensed_row(n, i), next) << "n " << n << ", row " << i;
      for (std::size_t j = i + 1; j < n; ++j) {
        ASSERT_EQ(condensed_index(n, i, j), next++) << "n " << n << ", (" << i << ", " << j << ")";
      }
    }
    EXPECT_EQ(condensed_row(n, n - 1), n * (n - 1) / 2) << "n " << n;
  }
}

TEST(CondensedIndex, StaysExactBeyondThirtyTwoBits) {
  const std::size_t n = 200000;
  EXPECT_EQ(condensed_index(n, n - 2, n - 1), n * (n - 1) / 2 - 1);
  EXPECT_EQ(condensed_row(n, 1), n - 1);
}

}  // namespace
}  // namespace kelvaran
