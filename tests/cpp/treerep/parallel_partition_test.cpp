#include "treerep/parallel_partition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <system_error>

#include "treerep/placement.hpp"
#include "treerep/run_variables.hpp"

namespace kelvaran {
namespace {

// A step on n random points in 5 dimensions (ids 0..n-1), triple 0, 1, 2 with its hub placed,
// and the remaining points as the list to partition.
struct Step {
  CondensedMatrix w;
  Graph tree;
  SteinerPool pool;
  std::vector<std::int32_t> points;
  std::int32_t hub = -1;
  bool merged = false;

  Step(std::int32_t n, unsigned seed) : w(2 * n) {
    treerep_tol = 1e-9;
    treerep_n = n;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::array<double, 5>> xs(static_cast<std::size_t>(n));
    for (auto& p : xs)
      for (auto& c : p) c = u(rng);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        double s = 0;
        for (int k = 0; k < 5; ++k) s += (xs[i][k] - xs[j][k]) * (xs[i][k] - xs[j][k]);
        w.at(i, j) = std::sqrt(s);
      }
    for (std::int32_t id = 2 * n - 1; id >= n; --id) pool.push_back(id);
    EXPECT_TRUE(place_steiner(tree, w, pool, 0, 1, 2, hub, merged));
    for (std::int32_t p = 3; p < n; ++p) points.push_back(p);
    std::shuffle(points.begin(), points.end(), rng);
  }

  // Makes point p coincide with the hub: at distance W(hub, v) from each of the triple.
  void put_at_hub(std::int32_t p) {
    for (const int v : {0, 1, 2}) w.at(p, v) = w.get(hub, v);
  }
};

std::vector<double> cells(const CondensedMatrix& m) {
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

TEST(PartitionZonesParallel, QuarterBoundaries) {
  using Bounds = std::array<std::size_t, 5>;
  EXPECT_EQ(quarter_bounds(32), (Bounds{0, 8, 16, 24, 32}));
  EXPECT_EQ(quarter_bounds(33), (Bounds{0, 8, 16, 24, 33}));
  EXPECT_EQ(quarter_bounds(35), (Bounds{0, 8, 17, 26, 35}));
}

TEST(PartitionZonesParallel, SameZonesAndCellsAsTheSequentialPass) {
  std::mt19937 timing(5);
  for (const std::int32_t list : {32, 33, 35, 64, 257, 1000, 2000}) {
    const Step base(list + 3, static_cast<unsigned>(list));
    Step seq = base;
    Step par = base;
    ZoneSet seq_zones;
    ZoneSet par_zones;
    partition_zones(seq.tree, seq.w, seq.points, seq.pool, seq_zones, 0, 1, 2, seq.hub, seq.merged);
    ASSERT_FALSE(seq.merged);
    partition_zones_parallel(par.tree, par.w, par.points, par.pool, par_zones, 0, 1, 2, par.hub,
                             par.merged, jittered(timing));
    for (int k = 0; k < 7; ++k)
      EXPECT_EQ(par_zones[k], seq_zones[k]) << "zone " << k << ", " << list;
    EXPECT_EQ(cells(par.w), cells(seq.w)) << list;
    EXPECT_EQ(par.hub, seq.hub);
    EXPECT_FALSE(par.merged);
  }
}

TEST(PartitionZonesParallel, ZonesJoinQuarterByQuarter) {
  Step s(43, 3);  // 40 ids, quarters of 10
  // only quarters 0 and 3 hold points that branch at the hub
  std::vector<std::int32_t> expected;
  for (const std::size_t i : {2u, 7u, 31u, 38u}) {
    const std::int32_t p = s.points[i];
    for (const int v : {0, 1, 2}) s.w.at(p, v) = s.w.get(s.hub, v) + 5.0;
    expected.push_back(p);
  }
  ZoneSet zones;
  partition_zones_parallel(s.tree, s.w, s.points, s.pool, zones, 0, 1, 2, s.hub, s.merged);
  EXPECT_EQ(zones[0], expected);
}

// Candidates in several quarters: whatever the timing, the first in list order takes the hub's
// place, exactly as in the sequential pass, and every cell, zone and the pool agree with it.
TEST(PartitionZonesParallel, MergeCandidatesInSeveralQuartersGiveTheSequentialResult) {
  std::mt19937 timing(11);
  struct Case {
    const char* name;
    std::vector<std::size_t> candidates;  // positions in the 40-id list, quarters of 10
  };
  for (const Case& c : {Case{"quarters 0 and 2", {4, 25}}, Case{"quarters 3 and 1", {35, 12}},
                        Case{"all four", {38, 29, 15, 9}}, Case{"one quarter twice", {21, 27}}}) {
    Step base(43, 7);
    for (const std::size_t i : c.candidates) base.put_at_hub(base.points[i]);
    Step seq = base;
    ZoneSet seq_zones;
    partition_zones(seq.tree, seq.w, seq.points, seq.pool, seq_zones, 0, 1, 2, seq.hub, seq.merged);
    ASSERT_TRUE(seq.merged);
    for (int run = 0; run < 50; ++run) {
      Step par = base;
      ZoneSet par_zones;
      partition_zones_parallel(par.tree, par.w, par.points, par.pool, par_zones, 0, 1, 2, par.hub,
                               par.merged, jittered(timing));
      ASSERT_EQ(par.hub, seq.hub) << c.name << ", run " << run;
      ASSERT_TRUE(par.merged);
      ASSERT_EQ(par.pool, seq.pool) << c.name;
      ASSERT_EQ(par.tree.adjacency, seq.tree.adjacency) << c.name;
      for (int k = 0; k < 7; ++k) ASSERT_EQ(par_zones[k], seq_zones[k]) << c.name << ", zone " << k;
      ASSERT_EQ(cells(par.w), cells(seq.w)) << c.name << ", run " << run;
    }
  }
}

TEST(PartitionZonesParallel, NoMergeWhenTheFlagIsSetOnEntry) {
  Step s(43, 9);
  s.merged = true;
  const std::int32_t hub = s.hub;
  const SteinerPool pool = s.pool;
  s.put_at_hub(s.points[3]);
  s.put_at_hub(s.points[30]);
  ZoneSet zones;
  partition_zones_parallel(s.tree, s.w, s.points, s.pool, zones, 0, 1, 2, s.hub, s.merged);
  EXPECT_EQ(s.hub, hub);
  EXPECT_EQ(s.pool, pool);
  EXPECT_EQ(zones[0], (std::vector<std::int32_t>{s.points[3], s.points[30]}));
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
  EXPECT_THROW(partition_zones_parallel(s.tree, s.w, s.points, s.pool, zones, 0, 1, 2, s.hub,
                                        s.merged, start),
               std::system_error);
  // Nothing is recorded unless every worker ran: no cell of the hub and no zone changed.
  for (const std::int32_t p : s.points) EXPECT_EQ(s.w.get(s.hub, p), 0.0) << "point " << p;
  for (int k = 0; k < 7; ++k) EXPECT_TRUE(zones[k].empty());
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerStartFailure, ::testing::Values(0, 2, 3));

}  // namespace
}  // namespace kelvaran
