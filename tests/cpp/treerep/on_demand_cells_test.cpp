#include "treerep/on_demand_cells.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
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
    first = i;
    return i + j + 1.0;
  }
  int asked = 0;
  std::int32_t first = -1;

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

// Random puts and erases, many of them on keys whose probe runs overlap, leave the row holding
// exactly the keys of a map given the same operations, through growth and shrinking.
TEST(CellRow, ErasesKeepEveryOtherKeyReachable) {
  CellRow row;
  std::map<std::int32_t, double> expected;
  std::mt19937 rng(3);
  for (int k = 0; k < 40000; ++k) {
    const auto key = static_cast<std::int32_t>(rng() % (k < 20000 ? 3000 : 300));
    if (rng() % 3 == 0) {
      row.put(key, k);
      expected[key] = k;
    } else {
      row.erase(key);
      expected.erase(key);
    }
    if (k % 997 == 0 || k == 39999) {
      ASSERT_EQ(row.size(), expected.size());
      for (std::int32_t key2 = 0; key2 < 3000; ++key2) {
        const double* v = row.find(key2);
        const auto it = expected.find(key2);
        ASSERT_EQ(v == nullptr, it == expected.end()) << key2;
        if (v) {
          EXPECT_EQ(*v, it->second);
        }
      }
    }
  }
  for (std::int32_t key = 0; key < 3000; ++key) row.erase(key);
  EXPECT_EQ(row.size(), 0u);
  EXPECT_EQ(row.find(5), nullptr);
}

// A placement drops the point's earlier placement cells under vertices that are neither in the
// anchored triple nor the new hub; those still in the triple keep their values. Into a
// first-kind zone it stores nothing unless the hub is a triple vertex.
TEST(OnDemandCells, APlacementDropsTheCellsNoLaterStepReads) {
  SumSource source(100);
  OnDemandCells cells(source);
  cells.anchor(1, 2, 3);
  cells.place(150, 7, 1.5, false);
  cells.anchor(150, 4, 5);
  cells.place(160, 7, 2.5, false);
  EXPECT_EQ(cells.get(7, 150), 1.5);
  cells.anchor(160, 8, 9);
  cells.place(170, 7, 3.5, true);
  EXPECT_EQ(cells.get(7, 150), 0.0);
  EXPECT_EQ(cells.get(7, 160), 2.5);
  EXPECT_EQ(cells.get(7, 170), 0.0);
  EXPECT_EQ(cells.stored_cells(), 1u);
  // A hub that merged into a triple vertex is read again below a first-kind zone.
  cells.place(8, 7, 4.5, true);
  EXPECT_EQ(cells.get(7, 8), 4.5);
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

TEST(OnDemandCells, ReleaseFreesEveryCellOnAnyThreadCount) {
  for (const int threads : {1, 3}) {
    SumSource source(70000);
    OnDemandCells cells(source);
    for (std::int32_t v = 0; v < 140000; v += 7) cells.set(v, (v + 1) % 140000, 1.0);
    cells.set(70001, 70003, 2.0);
    ASSERT_GT(cells.stored_cells(), 20000u);
    cells.release(threads);
    EXPECT_EQ(cells.stored_cells(), 0u) << threads << " threads";
    EXPECT_EQ(cells.N(), 0);
  }
}

// A point's distances to the triple are asked of the source once, triple vertex first, and read
// again by the steps below while the point reads no more than two other new ones; a written
// cell still comes before what is kept.
TEST(OnDemandCells, AsksEachTripleDistanceOnceFromTheTriple) {
  SumSource source(100);
  OnDemandCells cells(source);
  cells.anchor(50, 60, 70);
  for (const std::int32_t t : {50, 60, 70}) EXPECT_EQ(cells.get(3, t), 3 + t + 1.0);
  EXPECT_EQ(source.asked, 3);
  EXPECT_EQ(source.first, 70);
  cells.anchor(60, 80, 90);
  EXPECT_EQ(cells.get(60, 3), 64.0);
  EXPECT_EQ(cells.get(3, 80), 84.0);
  EXPECT_EQ(cells.get(90, 3), 94.0);
  EXPECT_EQ(source.first, 90);
  EXPECT_EQ(cells.get(3, 60), 64.0);
  EXPECT_EQ(source.asked, 5);
  cells.set(3, 60, -1.0);
  EXPECT_EQ(cells.get(60, 3), -1.0);
}

// A copy keeps a row's keys when the row changes; erase_marked removes exactly the marked keys.
TEST(CellRow, CopiesAndMarkedErases) {
  CellRow row;
  row.put(-5, 0.5);
  for (std::int32_t key = 0; key < 4000; ++key) row.put(key, key + 0.25);
  ASSERT_EQ(row.size(), 4001u);
  const CellRow copy = row.copy();
  std::vector<std::uint64_t> marked((4000 + 63) / 64);
  for (std::uint32_t key = 0; key < 4000; key += 3)
    marked[key >> 6] |= std::uint64_t{1} << (key & 63);
  row.erase_marked(marked);
  EXPECT_EQ(row.size(), 1u + 4000u - 1334u);
  for (std::int32_t key = 0; key < 4000; ++key) {
    ASSERT_NE(copy.find(key), nullptr) << key;
    EXPECT_EQ(*copy.find(key), key + 0.25);
    const double* v = row.find(key);
    ASSERT_EQ(v == nullptr, key % 3 == 0) << key;
    if (v) {
      EXPECT_EQ(*v, key + 0.25);
    }
  }
  EXPECT_EQ(*row.find(-5), 0.5);
}

// Random cells between points and Steiner ids, and one set of earlier placements.
void scribble(OnDemandCells& cells, std::int32_t n, unsigned seed) {
  std::mt19937 rng(seed);
  for (int k = 0; k < 2000; ++k) {
    const auto i = static_cast<std::int32_t>(rng() % (2 * n));
    const auto j = static_cast<std::int32_t>(rng() % (2 * n));
    if (i != j) cells.set(i, j, k + 0.5);
  }
  cells.anchor(0, 1, 2);
  for (std::int32_t w = 3; w < n; ++w) cells.place(2 * n - 1, w, w + 0.125, false);
}

// A step's copy of its triple reads every cell of a triple vertex as the cells do, for triples
// of points, of Steiner ids and of both, one naming a vertex twice.
TEST(OnDemandCells, TripleReadsReadAsTheCells) {
  const std::int32_t n = 40;
  SumSource source(n);
  OnDemandCells cells(source);
  scribble(cells, n, 5);
  for (const std::array<std::int32_t, 3> t :
       {std::array<std::int32_t, 3>{3, 20, 39}, {45, 79, 50}, {7, 60, 30}, {60, 60, 12}}) {
    cells.anchor(t[0], t[1], t[2]);
    const OnDemandCells::TripleReads reads(cells, t[0], t[1], t[2]);
    for (const std::int32_t v : t) {
      for (std::int32_t j = 0; j < 2 * n; ++j) {
        EXPECT_EQ(reads.get(v, j), cells.get(v, j)) << v << "," << j;
        EXPECT_EQ(reads.get(j, v), cells.get(j, v)) << j << "," << v;
      }
    }
  }
}

// Placements of a list in three batches, their drops erased at the end (per key and in one
// pass), leave every cell as place() does one by one: under Steiner ids whose rows hold cells
// written before (which the placed points now keep) and under a point.
TEST(OnDemandCells, PlaceAllThenDropAllLeavesTheCellsOfPlace) {
  for (const std::int32_t n : {60, 700}) {
    for (const std::int32_t hub : {n + 2, n + 7, 1}) {
      SumSource source(n);
      OnDemandCells one_by_one(source);
      OnDemandCells batched(source);
      scribble(one_by_one, n, 9);
      scribble(batched, n, 9);
      std::vector<OnDemandCells::Placement> list;
      for (std::int32_t w = 3; w < n; ++w) list.push_back({w, w * 0.5, w % 3 == 0});
      // A thread holds the anchors of one cells object at a time.
      one_by_one.anchor(0, 1, 2);
      for (const auto& p : list) one_by_one.place(hub, p.point, p.value, p.first_kind);
      batched.anchor(0, 1, 2);
      std::vector<OnDemandCells::Drops> drops(3);
      for (std::size_t k = 0; k < 3; ++k) {
        const std::vector<OnDemandCells::Placement> part(
            list.begin() + (k * list.size()) / 3, list.begin() + ((k + 1) * list.size()) / 3);
        batched.place_all(hub, part, drops[k]);
      }
      batched.drop_all(drops);
      EXPECT_EQ(batched.stored_cells(), one_by_one.stored_cells()) << n << ", hub " << hub;
      for (std::int32_t i = 0; i < 2 * n; ++i) {
        for (std::int32_t j = i + 1; j < 2 * n; ++j) {
          ASSERT_EQ(batched.get(i, j), one_by_one.get(i, j))
              << n << ", hub " << hub << ": " << i << "," << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvaran
