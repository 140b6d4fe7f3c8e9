#include "treerep/on_demand_cells.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "treerep/dense_cells.hpp"

namespace kelvaran {
namespace {

// Point distances i + j + 1, recorded as asked for.
class SumSource : public DistanceSource {
 public:
  explicit SumSource(std::int32_t n) : n_(n) {}
  std::int32_t size() const override { return n_; }
  double distance(std::int32_t i, std::int32_t j) override {
    ++asked;
    return i + j + 1.0;
  }
  int asked = 0;

 private:
  std::int32_t n_;
};

TEST(CellRow, KeepsTheLastValueOfEveryKeyThroughGrowth) {
  CellRow row;
  std::vector<double> expected(5000, -1.0);
  std::mt19937 rng(7);
  for (int k = 0; k < 20000; ++k) {
    const auto key = static_cast<std::int32_t>(rng() % expected.size());
    expected[key] = k;
    row.put(key, k);
  }
  std::size_t present = 0;
  for (std::size_t key = 0; key < expected.size(); ++key) {
    const double* v = row.find(static_cast<std::int32_t>(key));
    if (expected[key] < 0) {
      EXPECT_EQ(v, nullptr);
    } else {
      ++present;
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, expected[key]);
    }
  }
  EXPECT_EQ(row.size(), present);
}

// The same random writes to the dense matrix and to the on-demand cells read back alike, cell
// for cell, and points never written are asked of the source.
TEST(OnDemandCells, ReadsAsTheDenseMatrixAfterTheSameWrites) {
  const std::int32_t n = 30;
  SumSource source(n);
  std::vector<double> input;
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = i + 1; j < n; ++j) input.push_back(i + j + 1.0);
  DenseCells dense = DenseCells::backed_by(n, input.data(), 2 * n);
  OnDemandCells cells(source);
  ASSERT_EQ(cells.N(), dense.N());
  std::mt19937 rng(11);
  for (int k = 0; k < 3000; ++k) {
    const auto i = static_cast<std::int32_t>(rng() % (2 * n));
    const auto j = static_cast<std::int32_t>(rng() % (2 * n));
    dense.set(i, j, k);
    cells.set(i, j, k);
  }
  for (std::int32_t i = 0; i < 2 * n; ++i) {
    for (std::int32_t j = 0; j < 2 * n; ++j) {
      EXPECT_EQ(cells.get(i, j), dense.get(i, j)) << i << "," << j;
      EXPECT_EQ(cells.current(i, j), dense.current(i, j)) << i << "," << j;
    }
  }
}

// A merge's copy: the point's cells with the hub's Steiner neighbours and with the hub itself
// (the scratch cell) take the hub's values.
TEST(OnDemandCells, InheritCopiesTheHubsSteinerCellsAndTheScratchCell) {
  const std::int32_t n = 10;
  SumSource source(n);
  OnDemandCells cells(source);
  cells.set(12, 15, 2.5);
  cells.set(12, 17, 3.5);
  cells.set(12, 4, 9.0);
  cells.set(3, 3, 0.25);
  cells.set(15, 4, 7.0);
  cells.inherit_cells(4, 12, n);
  EXPECT_EQ(cells.get(4, 15), 2.5);
  EXPECT_EQ(cells.get(4, 17), 3.5);
  EXPECT_EQ(cells.get(4, 12), 0.25);
  EXPECT_EQ(cells.get(12, 15), 2.5);
  EXPECT_THROW(cells.inherit_cells(12, 4, n), std::invalid_argument);
}

TEST(OnDemandCells, StoresOnlyWhatIsWritten) {
  SumSource source(100);
  OnDemandCells cells(source);
  EXPECT_EQ(cells.get(3, 7), 11.0);
  EXPECT_EQ(cells.get(3, 150), 0.0);
  EXPECT_EQ(cells.stored_cells(), 0u);
  cells.set(3, 7, 1.0);
  cells.set(3, 150, 2.0);
  cells.set(120, 150, 4.0);
  EXPECT_EQ(cells.stored_cells(), 4u);
  EXPECT_EQ(source.asked, 1);
  EXPECT_THROW(cells.get(0, 200), std::invalid_argument);
}

}  // namespace
}  // namespace kelvaran
