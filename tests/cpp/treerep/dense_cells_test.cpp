/*
 * Checks that cells laid over a caller's distance array read like a matrix copied and enlarged
 * from it, keep writes to themselves, and reject the same sizes with the same errors.
 */
#include "treerep/dense_cells.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "numbered_matrix.hpp"

namespace kelvaran {
namespace {

using ::kelvaran::testing::numbered;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(DenseCells, ReadsLikeTheEnlargedCopyWithoutTouchingTheSource) {
  const CondensedMatrix source = numbered(7);
  // Taken before any write, so the later comparison would expose one that reached the source.
  const std::vector<double> before(source.data(), source.data() + source.cell_count());
  DenseCells backed = DenseCells::backed_by(7, source.data(), 12);
  const CondensedMatrix copy(source, 12);
  // Both index orders and the diagonal are compared; indices 7 to 11 have no source value behind
  // them.
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) ASSERT_EQ(backed.get(i, j), copy.get(i, j)) << i << ", " << j;
  backed.at(5, 2) = -4.0;  // a source cell, taken over
  backed.at(3, 9) = 8.0;   // a cell outside the source block
  // Reading with swapped indices shows that (5, 2) and (2, 5) are one cell.
  EXPECT_EQ(backed.get(2, 5), -4.0);
  EXPECT_EQ(backed.get(9, 3), 8.0);
  EXPECT_EQ(backed.at(1, 4), source.get(1, 4));  // at() on an unwritten cell reads the source
  EXPECT_EQ(std::vector<double>(source.data(), source.data() + source.cell_count()), before);
  const DenseCells detached = backed;  // a copy carries every cell
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) ASSERT_EQ(detached.get(i, j), backed.get(i, j)) << i << ", " << j;
  EXPECT_EQ(detached.get(1, 4), source.get(1, 4));
}

TEST(DenseCells, RefusesAsTheEnlargedCopyDoes) {
  const CondensedMatrix source = numbered(5);
  // The enlarged size, 4, may not be below the source's 5.
  EXPECT_THAT([&] { DenseCells::backed_by(5, source.data(), 4); },
              ThrowsMessage<std::invalid_argument>(StrEq("Incompatible size")));
  // 40000 indices make 40000 * 39999 / 2 = 799,980,000 pairs.
  EXPECT_THAT([&] { DenseCells::backed_by(5, source.data(), 40000); },
              ThrowsMessage<std::length_error>(StrEq("vector too long")));
}

}  // namespace
}  // namespace kelvaran
