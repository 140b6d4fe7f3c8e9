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

// The starter runs each worker to completion before the next starts, so the points placed
// by each worker can be counted between starts.
TEST(PartitionZonesParallel, QuarterBoundaries) {
  struct Case {
    std::int32_t n;
    std::vector<std::size_t> quarters;
  };
  for (const Case& c : {Case{32, {8, 8, 8, 8}}, Case{33, {8, 8, 8, 9}}, Case{35, {8, 9, 9, 9}}}) {
    Step s(c.n + 3, 1);
    std::vector<std::size_t> quarters;
    std::size_t placed_before = 0;
    const ThreadStarter one_at_a_time = [&](std::function<void()> task) {
      task();
      std::size_t placed = 0;
      for (const std::int32_t p : s.points) placed += s.w.get(s.hub, p) != 0.0;
      quarters.push_back(placed - placed_before);
      placed_before = placed;
      return std::thread([] {});
    };
    ZoneSet zones;
    partition_zones_parallel(s.tree, s.w, s.points, s.pool, zones, 0, 1, 2, s.hub, s.merged,
                             one_at_a_time);
    EXPECT_EQ(quarters, c.quarters) << c.n << " ids";
  }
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

TEST(PartitionZonesParallel, OneOfTwoCandidatesInDifferentQuartersWins) {
  std::mt19937 timing(11);
  for (int run = 0; run < 200; ++run) {
    Step s(43, 7);
    const std::int32_t old_hub = s.hub;
    const SteinerPool pool_before = s.pool;
    const std::int32_t first = s.points[4];    // quarter 0
    const std::int32_t second = s.points[25];  // quarter 2
    s.put_at_hub(first);
    s.put_at_hub(second);
    ZoneSet zones;
    partition_zones_parallel(s.tree, s.w, s.points, s.pool, zones, 0, 1, 2, s.hub, s.merged,
                             jittered(timing));
    ASSERT_TRUE(s.merged);
    ASSERT_TRUE(s.hub == first || s.hub == second) << "run " << run;
    const std::int32_t loser = s.hub == first ? second : first;
    SteinerPool expected_pool = pool_before;
    expected_pool.push_back(old_hub);
    ASSERT_EQ(s.pool, expected_pool);
    ASSERT_EQ(std::count(zones[0].begin(), zones[0].end(), loser), 1);
    ASSERT_EQ(std::count(zones[0].begin(), zones[0].end(), s.hub), 0);
    ASSERT_EQ(s.tree.adjacency.count(old_hub), 0u);
    ASSERT_EQ(s.tree.adjacency.at(s.hub), (std::vector<std::int32_t>{0, 1, 2}));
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
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    const bool placed = s.w.get(s.hub, s.points[i]) != 0.0;
    EXPECT_EQ(placed, i < static_cast<std::size_t>(10 * failing)) << "position " << i;
  }
  for (int k = 0; k < 7; ++k) EXPECT_TRUE(zones[k].empty());
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerStartFailure, ::testing::Values(0, 2));

}  // namespace
}  // namespace kelvaran
