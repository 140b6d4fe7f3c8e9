#include "treerep/parallel_partition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <system_error>

#include "fixtures.hpp"
#include "treerep/construction.hpp"
#include "treerep/partition.hpp"

namespace kelvaran {
namespace {

// A step on n random points in 5 dimensions (ids 0..n-1), triple 0, 1, 2 with its hub placed,
// and the remaining points as the list to partition. The same seed gives the same step.
struct Step {
  testing::TestRun run;
  std::vector<std::int32_t> points;
  Hub hub{};

  Step(std::int32_t n, unsigned seed) : run(n, 1e-9, {}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::array<double, 5>> xs(static_cast<std::size_t>(n));
    for (auto& p : xs)
      for (auto& c : p) c = u(rng);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        double s = 0;
        for (int k = 0; k < 5; ++k) s += (xs[i][k] - xs[j][k]) * (xs[i][k] - xs[j][k]);
        run.c.W.at(i, j) = std::sqrt(s);
      }
    for (std::int32_t id = 2 * n - 1; id >= n; --id) run.c.pool.push_back(id);
    hub = run.c.place_steiner({0, 1, 2}).value();
    for (std::int32_t p = 3; p < n; ++p) points.push_back(p);
    std::shuffle(points.begin(), points.end(), rng);
  }

  // Makes point p coincide with the hub: at distance W(hub, v) from each of the triple.
  void put_at_hub(std::int32_t p) {
    for (const int v : {0, 1, 2}) run.c.W.at(p, v) = run.c.W.get(hub.id, v);
  }
  void sequential(ZoneSet& zones) { run.c.partition_zones(points, {0, 1, 2}, hub, zones); }
  void parallel(ZoneSet& zones, const ThreadStarter& start = start_std_thread) {
    run.c.partition_zones_parallel(points, {0, 1, 2}, hub, zones, start);
  }
};

std::vector<double> cells(const DenseCells& m) {
  return std::vector<double>(m.data(), m.data() + m.cell_count());
}

// Starts threads with a random delay, so that the workers interleave differently each run.
ThreadStarter jittered(std::mt19937& rng) {
  return [&rng](std::function<void()> task) {
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200)(rng));
    return std::thread([task = std::move(task), delay] {
      std::this_thread::sleep_for(delay);
      task();
    });
  };
}

void expect_same_step(Step& par, const ZoneSet& par_zones, Step& seq, const ZoneSet& seq_zones,
                      const std::string& what) {
  EXPECT_EQ(par.hub.id, seq.hub.id) << what;
  EXPECT_EQ(par.hub.merged, seq.hub.merged) << what;
  EXPECT_EQ(par.run.c.pool, seq.run.c.pool) << what;
  EXPECT_EQ(par.run.c.tree.adjacency(), seq.run.c.tree.adjacency()) << what;
  for (std::size_t k = 0; k < zone_count; ++k) {
    EXPECT_EQ(par_zones[k], seq_zones[k]) << what << ", zone " << k;
  }
  EXPECT_EQ(cells(par.run.c.W), cells(seq.run.c.W)) << what;
}

TEST(PartitionParallel, QuarterBoundaries) {
  using Bounds = std::array<std::size_t, 5>;
  EXPECT_EQ(quarter_bounds(32), (Bounds{0, 8, 16, 24, 32}));
  EXPECT_EQ(quarter_bounds(33), (Bounds{0, 8, 16, 24, 33}));
  EXPECT_EQ(quarter_bounds(35), (Bounds{0, 8, 17, 26, 35}));
}

TEST(PartitionParallel, SameZonesAndCellsAsTheSequentialPass) {
  std::mt19937 timing(5);
  for (const std::int32_t list : {32, 33, 35, 64, 257, 1000, 2000}) {
    Step seq(list + 3, static_cast<unsigned>(list));
    Step par(list + 3, static_cast<unsigned>(list));
    ZoneSet seq_zones;
    ZoneSet par_zones;
    seq.sequential(seq_zones);
    ASSERT_FALSE(seq.hub.merged);
    par.parallel(par_zones, jittered(timing));
    expect_same_step(par, par_zones, seq, seq_zones, std::to_string(list) + " ids");
  }
}

TEST(PartitionParallel, ZonesJoinQuarterByQuarter) {
  Step s(43, 3);  // 40 ids, quarters of 10
  // only quarters 0 and 3 hold points that branch at the hub
  std::vector<std::int32_t> expected;
  for (const std::size_t i : {2u, 7u, 31u, 38u}) {
    const std::int32_t p = s.points[i];
    for (const int v : {0, 1, 2}) s.run.c.W.at(p, v) = s.run.c.W.get(s.hub.id, v) + 5.0;
    expected.push_back(p);
  }
  ZoneSet zones;
  s.parallel(zones);
  EXPECT_EQ(zones[at_hub], expected);
}

// Candidates in several quarters: whatever the timing, the first in list order takes the hub's
// place, exactly as in the sequential pass, and every cell, zone and the pool agree with it.
// `stale` gives the hub's cells with the points old values, as a Steiner id taken again from
// the pool has them.
TEST(PartitionParallel, MergeCandidatesInSeveralQuartersGiveTheSequentialResult) {
  std::mt19937 timing(11);
  struct Case {
    const char* name;
    std::vector<std::size_t> candidates;  // positions in the 40-id list, quarters of 10
    bool stale;
  };
  for (const Case& c :
       {Case{"quarters 0 and 2", {4, 25}, false}, Case{"quarters 3 and 1", {35, 12}, false},
        Case{"all four", {38, 29, 15, 9}, false}, Case{"one quarter twice", {21, 27}, false},
        Case{"all four, reused hub", {38, 29, 15, 9}, true},
        Case{"quarter 1, reused hub", {17}, true}}) {
    const auto prepare = [&](Step& s) {
      for (const std::size_t i : c.candidates) s.put_at_hub(s.points[i]);
      if (c.stale) {
        s.hub.fresh = false;
        for (const std::int32_t p : s.points) s.run.c.W.at(s.hub.id, p) = 100.0 + p;
      }
    };
    Step seq(43, 7);
    prepare(seq);
    ZoneSet seq_zones;
    seq.sequential(seq_zones);
    ASSERT_TRUE(seq.hub.merged);
    for (int run = 0; run < 30; ++run) {
      Step par(43, 7);
      prepare(par);
      ZoneSet par_zones;
      par.parallel(par_zones, jittered(timing));
      expect_same_step(par, par_zones, seq, seq_zones,
                       std::string(c.name) + ", run " + std::to_string(run));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(PartitionParallel, NoMergeWhenTheHubWasReplacedOnEntry) {
  Step s(43, 9);
  s.hub.merged = true;
  const std::int32_t hub = s.hub.id;
  const SteinerPool pool = s.run.c.pool;
  s.put_at_hub(s.points[3]);
  s.put_at_hub(s.points[30]);
  ZoneSet zones;
  s.parallel(zones);
  EXPECT_EQ(s.hub.id, hub);
  EXPECT_EQ(s.run.c.pool, pool);
  EXPECT_EQ(zones[at_hub], (std::vector<std::int32_t>{s.points[3], s.points[30]}));
}

// Distances between n random points in 5 dimensions, which a test may change before a run.
class TableSource : public DistanceSource {
 public:
  TableSource(std::int32_t n, unsigned seed) : n_(n), d_(static_cast<std::size_t>(n) * n) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::array<double, 5>> xs(static_cast<std::size_t>(n));
    for (auto& p : xs)
      for (auto& c : p) c = u(rng);
    for (std::int32_t i = 0; i < n; ++i)
      for (std::int32_t j = 0; j < n; ++j) {
        double s = 0;
        for (int k = 0; k < 5; ++k) s += (xs[i][k] - xs[j][k]) * (xs[i][k] - xs[j][k]);
        d_[static_cast<std::size_t>(i) * n + j] = std::sqrt(s);
      }
  }
  std::int32_t size() const override { return n_; }
  double distance(std::int32_t i, std::int32_t j) override {
    return d_[static_cast<std::size_t>(i) * n_ + j];
  }
  bool concurrent_reads() const override { return true; }
  void set(std::int32_t i, std::int32_t j, double v) {
    d_[static_cast<std::size_t>(i) * n_ + j] = d_[static_cast<std::size_t>(j) * n_ + i] = v;
  }

 private:
  std::int32_t n_;
  std::vector<double> d_;
};

// A step of a zoned run on shared on-demand cells: triple 0, 1, 2 with its hub placed, the
// other points shuffled as its list, each with an earlier placement under a Steiner id the
// step drops, and the points at `candidates` (list positions) coinciding with the hub.
struct SharedStep {
  TableSource source;
  OnDemandCells cells;
  BasicConstruction<CellsView<OnDemandCells>> c;
  std::vector<std::int32_t> points;
  Hub hub{};

  SharedStep(std::int32_t n, const std::vector<std::size_t>& candidates, bool merged_on_entry)
      : source(n, static_cast<unsigned>(n)),
        cells(source),
        c(CellsView<OnDemandCells>{&cells}, n, 1e-9, Partition::four_workers, {}) {
    cells.share();
    for (std::int32_t p = 3; p < n; ++p) points.push_back(p);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::shuffle(points.begin(), points.end(), rng);
    cells.anchor(0, 1, 2);
    for (const std::int32_t p : points) cells.place(2 * n - 1, p, p + 0.5, false);
    hub = c.place_steiner({0, 1, 2}).value();
    hub.merged = merged_on_entry;
    for (const std::size_t i : candidates) {
      for (const std::int32_t v : {0, 1, 2}) source.set(points[i], v, cells.get(hub.id, v));
    }
  }
};

// Any number of workers gives the sequential pass's zones, hub, tree and cells, with hub
// candidates in no part, one part or several, and none taking the place of a hub that was
// replaced on entry; lists long and short enough for both ways of erasing dropped cells.
TEST(PartitionOnSharedCells, SameStepAsTheSequentialPass) {
  struct Case {
    std::int32_t n;
    std::vector<std::size_t> candidates;
    bool merged_on_entry;
  };
  for (const Case& k :
       {Case{80, {}, false}, Case{700, {}, false}, Case{700, {500, 90}, false},
        Case{700, {0}, false}, Case{700, {696}, false}, Case{700, {30, 400}, true}}) {
    SharedStep seq(k.n, k.candidates, k.merged_on_entry);
    ZoneSet seq_zones;
    seq.c.partition_zones(seq.points, {0, 1, 2}, seq.hub, seq_zones);
    ASSERT_EQ(seq.hub.merged, !k.candidates.empty() || k.merged_on_entry);
    for (const std::size_t workers : {2u, 3u, 8u}) {
      const std::string what = std::to_string(k.n) + " points, " +
                               std::to_string(k.candidates.size()) + " candidates, " +
                               std::to_string(workers) + " workers";
      SharedStep par(k.n, k.candidates, k.merged_on_entry);
      ZoneSet par_zones;
      partition_on_shared_cells(par.c, par.points, {0, 1, 2}, par.hub, par_zones, workers);
      EXPECT_EQ(par.hub.id, seq.hub.id) << what;
      EXPECT_EQ(par.hub.merged, seq.hub.merged) << what;
      EXPECT_EQ(par.c.tree.adjacency(), seq.c.tree.adjacency()) << what;
      for (std::size_t z = 0; z < zone_count; ++z) {
        EXPECT_EQ(par_zones[z], seq_zones[z]) << what << ", zone " << z;
      }
      EXPECT_EQ(par.cells.stored_cells(), seq.cells.stored_cells()) << what;
      // Every cell a step writes or drops has one of these ends.
      std::vector<std::int32_t> ends{0, 1, 2, k.n + 2, 2 * k.n - 1};
      for (const std::size_t i : k.candidates) ends.push_back(seq.points[i]);
      for (const std::int32_t e : ends) {
        for (std::int32_t j = 0; j < 2 * k.n; ++j) {
          ASSERT_EQ(par.cells.get(e, j), seq.cells.get(e, j)) << what << ": " << e << "," << j;
        }
      }
    }
  }
}

// The parallel search finds the sequential scan's nearest point: the first on ties, NaN
// distances passed over unless the first point's, for any number of workers.
TEST(PartitionOnSharedCells, NearestPointAsTheSequentialScan) {
  const std::int32_t n = 40;
  const std::int32_t r = 50;
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> distances;  // of points 3, 4, ... from r
  };
  for (const Case& k :
       {Case{"distinct", {5, 4, 6, 3, 7, 8, 2.5, 9, 1, 10}},
        Case{"ties across parts", {5, 2, 6, 7, 2, 8, 2, 9, 3, 2}},
        Case{"signed zeros", {1, 0.0, 2, -0.0, 3, 0.0}}, Case{"NaN first", {nan, 1, 0.5, 2}},
        Case{"NaN inside", {4, nan, nan, 3, nan, 1, nan}}}) {
    TableSource source(n, 1);
    OnDemandCells cells(source);
    cells.share();
    std::vector<std::int32_t> zone;
    for (std::size_t i = 0; i < k.distances.size(); ++i) {
      zone.push_back(static_cast<std::int32_t>(3 + i));
      cells.set(r, zone.back(), k.distances[i]);
    }
    std::size_t expected = 0;
    for (std::size_t i = 0; i < zone.size(); ++i) {
      if (cells.get(r, zone[expected]) > cells.get(r, zone[i])) expected = i;
    }
    JobBoard board;
    for (const std::size_t workers : {1u, 2u, 3u, 4u, 7u}) {
      for (JobBoard* on : {static_cast<JobBoard*>(nullptr), &board}) {
        EXPECT_EQ(nearest_on_shared_cells(cells, zone, r, workers, on), expected)
            << k.name << ", " << workers << " workers" << (on ? ", on a board" : "");
      }
    }
  }
}

TEST(PartitionOnSharedCells, SplitBounds) {
  EXPECT_EQ(split_bounds(10, 3), (std::vector<std::size_t>{0, 3, 6, 10}));
  EXPECT_EQ(split_bounds(2, 4), (std::vector<std::size_t>{0, 0, 1, 1, 2}));
  EXPECT_EQ(split_bounds(35, 4), (std::vector<std::size_t>{0, 8, 17, 26, 35}));
}

class WorkerStartFailure : public ::testing::TestWithParam<int> {};

TEST_P(WorkerStartFailure, StartedWorkersFinishAndTheErrorPropagates) {
  const int failing = GetParam();
  Step s(43, 13);  // quarters of 10 ids
  int started = 0;
  const ThreadStarter start = [&](std::function<void()> task) {
    if (started == failing) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    ++started;
    return std::thread(std::move(task));
  };
  ZoneSet zones;
  EXPECT_THROW(s.parallel(zones, start), std::system_error);
  // The started workers ran their quarters; the step's zones stay empty.
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    const bool placed = s.run.c.W.get(s.hub.id, s.points[i]) != 0.0;
    EXPECT_EQ(placed, i < static_cast<std::size_t>(10 * failing)) << "position " << i;
  }
  for (std::size_t k = 0; k < zone_count; ++k) EXPECT_TRUE(zones[k].empty());
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerStartFailure, ::testing::Values(0, 2, 3));

}  // namespace
}  // namespace kelvaran
