/*
 * Pins how CondensedMatrix stores the cells above the diagonal of an n by n symmetric matrix, what
 * its two accessors do on and off the diagonal, and which sizes its constructors refuse. Most
 * cases start from numbered(n), whose cell k holds k, so a value read back tells which cell it
 * came from. Refusals are checked by exception type and exact message, so rewording an error
 * breaks these tests.
 */
#include "core/condensed_matrix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <vector>

#include "numbered_matrix.hpp"

namespace kelvaran {
namespace {

using ::kelvaran::testing::numbered;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// With n = 4 the rows hold 3, 2 and 1 cells, so row 1 starts at cell 3 and (1, 3) is cell 4. The
// last two cases swap the indices and must reach the same cells as (1, 2) and (2, 3).
TEST(CondensedMatrix, PositionsFollowRowMajorUpperTriangle) {
  const CondensedMatrix m = numbered(4);
  const std::vector<std::tuple<int, int, double>> cases = {
      {0, 1, 0}, {0, 2, 1}, {0, 3, 2}, {1, 2, 3}, {1, 3, 4}, {2, 3, 5}, {2, 1, 3}, {3, 2, 5}};
  for (const auto& [i, j, expected] : cases) {
    EXPECT_EQ(m.get(i, j), expected) << "(" << i << ", " << j << ")";
  }
}

// Compares addresses, not values, so no cell has to be filled. For (1, 2) the formula gives 32768
// + 2 - 3 = 32767, just after the 32767 cells of row 0.
TEST(CondensedMatrix, PositionsMatchFormulaForLargeN) {
  const std::int32_t n = 32768;
  CondensedMatrix m(n);
  const std::vector<std::pair<int, int>> pairs = {
      {0, 1}, {0, n - 1}, {1, 2}, {n - 2, n - 1}, {12345, 30000}};
  for (const auto& [i, j] : pairs) {
    const std::int64_t expected =
        static_cast<std::int64_t>(i) * n + j - static_cast<std::int64_t>(i + 1) * (i + 2) / 2;
    EXPECT_EQ(&m.at(i, j) - m.data(), expected) << i << ", " << j;
    EXPECT_EQ(&m.at(j, i), &m.at(i, j));
  }
  // The last pair must land on the last cell, so the layout leaves no unused cells at its end.
  EXPECT_EQ(&m.at(n - 2, n - 1) - m.data() + 1, static_cast<std::int64_t>(m.cell_count()));
}

// A write through at() on the diagonal lands in one cell shared by every diagonal position, while
// get() answers 0 there whatever was written.
TEST(CondensedMatrix, DiagonalSharesOneScratchCell) {
  CondensedMatrix m(4);
  m.at(2, 2) = 7.5;
  EXPECT_EQ(m.at(0, 0), 7.5);
  EXPECT_EQ(m.get(2, 2), 0.0);
  EXPECT_EQ(m.get(0, 0), 0.0);
}

TEST(CondensedMatrix, SizeOneHasOnlyTheDiagonal) {
  CondensedMatrix m(1);
  EXPECT_EQ(m.cell_count(), 0u);
  EXPECT_EQ(m.get(0, 0), 0.0);
  EXPECT_EQ(&m.at(0, 0), &m.at(0, 0));
  EXPECT_THAT([&] { m.get(0, 1); },
              ThrowsMessage<std::invalid_argument>(StrEq("index out of bounds")));
}

class OutOfBounds : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(OutOfBounds, BothAccessorsRefuse) {
  const auto [n, i, j] = GetParam();
  CondensedMatrix m(n);
  EXPECT_THAT([&] { m.get(i, j); },
              ThrowsMessage<std::invalid_argument>(StrEq("index out of bounds")));
  EXPECT_THAT([&] { m.at(i, j); },
              ThrowsMessage<std::invalid_argument>(StrEq("index out of bounds")));
}

// The case n = 0 has no valid index at all, and (4, 4) must be refused although equal indices look
// like a diagonal read. The smallest int is written as a difference because 2147483648 does not
// fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Cases, OutOfBounds,
                         ::testing::Values(std::make_tuple(0, 0, 0), std::make_tuple(4, -1, 0),
                                           std::make_tuple(4, 0, 4), std::make_tuple(4, 4, 4),
                                           std::make_tuple(4, 2, -2147483647 - 1),
                                           std::make_tuple(4, 2147483647, 1)));

// Row starts depend on the size, so cells must move row by row: (1, 2) is cell 2 of 3 points but
// cell 5 of 6. Of the 15 new cells 3 are copied and 12 are zero.
TEST(CondensedMatrix, EnlargedCopyKeepsSourceCellsAndZeroesTheRest) {
  const double values[] = {1.5, 2.5, 3.5};
  const CondensedMatrix source(3, values);
  const CondensedMatrix big(source, 6);
  EXPECT_EQ(big.N(), 6);
  EXPECT_EQ(big.cell_count(), 15u);
  int zeros = 0;
  for (int i = 0; i < 6; ++i) {
    for (int j = i + 1; j < 6; ++j) {
      if (j < 3) {
        EXPECT_EQ(big.get(i, j), source.get(i, j)) << i << ", " << j;
      } else {
        EXPECT_EQ(big.get(i, j), 0.0) << i << ", " << j;
        ++zeros;
      }
    }
  }
  EXPECT_EQ(zeros, 12);
}

TEST(CondensedMatrix, EnlargedCopyOfEveryRowLength) {
  const CondensedMatrix source = numbered(9);
  const CondensedMatrix big(source, 20);
  for (int i = 0; i < 20; ++i) {
    for (int j = i + 1; j < 20; ++j) {
      const double expected = j < 9 ? source.get(i, j) : 0.0;
      ASSERT_EQ(big.get(i, j), expected) << i << ", " << j;
    }
  }
}

TEST(CondensedMatrix, EnlargedCopySmallerThanSourceIsRefused) {
  const CondensedMatrix source(5);
  EXPECT_THAT([&] { CondensedMatrix(source, 4); },
              ThrowsMessage<std::invalid_argument>(StrEq("Incompatible size")));
  EXPECT_THAT([&] { CondensedMatrix(source, -1); },
              ThrowsMessage<std::invalid_argument>(StrEq("Incompatible size")));
}

class TooLong : public ::testing::TestWithParam<int> {};

// 32,769 points is the first size over the cell limit; 65,536 is the first whose n*(n-1)
// overflows 32 bits; 2^31-1 would wrap to a small count in 32-bit arithmetic.
TEST_P(TooLong, EveryConstructorRefusesBeforeAllocating) {
  const int n = GetParam();
  EXPECT_THAT([&] { CondensedMatrix::cell_count_for(n); },
              ThrowsMessage<std::length_error>(StrEq("vector too long")));
  EXPECT_THAT([&] { CondensedMatrix m(n); },
              ThrowsMessage<std::length_error>(StrEq("vector too long")));
  // Only one double stands behind the pointer, so a constructor that copied before checking the
  // size would read past it.
  const double one = 1.0;
  EXPECT_THAT([&] { CondensedMatrix m(n, &one); },
              ThrowsMessage<std::length_error>(StrEq("vector too long")));
  const CondensedMatrix small(2);
  EXPECT_THAT([&] { CondensedMatrix m(small, n); },
              ThrowsMessage<std::length_error>(StrEq("vector too long")));
}

// 46342 is the first size whose n * (n - 1), here 2147534622, exceeds a signed 32-bit int. For
// 92682 the product 8589860442 would wrap to -74150, which a plain upper limit would let through.
INSTANTIATE_TEST_SUITE_P(Sizes, TooLong, ::testing::Values(32769, 46342, 65536, 92682, 2147483647));

TEST(CondensedMatrix, LargestSizeIsWithinTheLimit) {
  EXPECT_EQ(CondensedMatrix::cell_count_for(32768), 536854528u);
  EXPECT_EQ(CondensedMatrix::cell_count_for(0), 0u);
}

// The shared diagonal cell is copied too: 3.0 written at (1, 1) of a is read at (2, 2) of b.
TEST(CondensedMatrix, CopiesAreIndependent) {
  CondensedMatrix a = numbered(5);
  a.at(1, 1) = 3.0;
  CondensedMatrix b = a;
  b.at(0, 4) = -1.0;
  EXPECT_EQ(a.get(0, 4), 3.0);
  EXPECT_EQ(b.get(0, 4), -1.0);
  EXPECT_EQ(b.at(2, 2), 3.0);
}

}  // namespace
}  // namespace kelvaran
