#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "treerep/construction.hpp"

namespace kelvaran {
namespace {

using testing::TestRun;

struct Placed {
  std::int32_t hub = -1;
  bool merged = false;
  SteinerPool pool;
  AdjacencyMap adjacency;
};

Placed place(TestRun& run, std::int32_t x, std::int32_t y, std::int32_t z) {
  run.c.pool = {7, 6, 5, 4, 3};
  const std::optional<Hub> hub = run.c.place_steiner({x, y, z});
  EXPECT_TRUE(hub.has_value());
  return {hub ? hub->id : -1, hub && hub->merged, run.c.pool, run.c.tree.adjacency()};
}

const AdjacencyMap& adj(const Placed& p) { return p.adjacency; }

TEST(Placement, EquilateralTripleGetsAHubAtDistanceOne) {
  TestRun run(3, 0.1, {{0, 1, 2.0}, {0, 2, 2.0}, {1, 2, 2.0}});
  DenseCells& w = run.c.W;
  const Placed p = place(run, 0, 1, 2);
  EXPECT_EQ(p.hub, 3);
  EXPECT_FALSE(p.merged);
  EXPECT_EQ(p.pool, (SteinerPool{7, 6, 5, 4}));
  EXPECT_EQ(adj(p), (AdjacencyMap{{0, {3}}, {1, {3}}, {2, {3}}, {3, {0, 1, 2}}}));
  for (const int v : {0, 1, 2}) EXPECT_EQ(w.get(3, v), 1.0) << v;
}

// Point 2 lies between 0 and 1: whichever side it takes, its distance is 0 and the hub merges
// into it, returning the Steiner id to the top of the pool.
TEST(Placement, MiddlePointTakesTheHubsPlaceOnEverySide) {
  const int orders[][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
  for (const auto& o : orders) {
    TestRun run(3, 0.1, {{0, 1, 2.0}, {0, 2, 1.0}, {1, 2, 1.0}});
    DenseCells& w = run.c.W;
    const Placed p = place(run, o[0], o[1], o[2]);
    EXPECT_EQ(p.hub, 2);
    EXPECT_TRUE(p.merged);
    EXPECT_EQ(p.pool.back(), 3);
    EXPECT_EQ(adj(p), (AdjacencyMap{{0, {2}}, {1, {2}}, {2, {0, 1}}}));
    EXPECT_EQ(w.get(2, 0), 1.0);
    EXPECT_EQ(w.get(2, 1), 1.0);
    for (const int v : {0, 1, 2}) EXPECT_EQ(w.get(3, v), 0.0) << "stale cell of the old hub";
  }
}

// x and y coincide: x takes the hub's place; side y's 0.0 then lands in W(x, y) and side z's
// 2.0 in W(x, z).
TEST(Placement, LaterSidesStoreIntoTheMergedVertex) {
  TestRun run(3, 0.1, {{0, 1, 0.0}, {0, 2, 2.0}, {1, 2, 2.0}});
  DenseCells& w = run.c.W;
  const Placed p = place(run, 0, 1, 2);
  EXPECT_EQ(p.hub, 0);
  EXPECT_EQ(adj(p), (AdjacencyMap{{0, {1, 2}}, {1, {0}}, {2, {0}}}));
  EXPECT_EQ(w.get(0, 1), 0.0);
  EXPECT_EQ(w.get(0, 2), 2.0);
  EXPECT_EQ(w.get(3, 0), 0.0);
}

// The attachment passes x == y when the hub had merged into its side vertex.
TEST(Placement, RepeatedVertexMergesAtOnce) {
  TestRun run(3, 0.1, {{0, 2, 2.5}});
  DenseCells& w = run.c.W;
  const Placed p = place(run, 0, 0, 2);
  EXPECT_EQ(p.hub, 0);
  EXPECT_TRUE(p.merged);
  EXPECT_EQ(adj(p), (AdjacencyMap{{0, {2}}, {2, {0}}}));
  EXPECT_EQ(w.get(0, 2), 2.5);
  EXPECT_EQ(w.at(1, 1), 0.0);  // side y went through the shared diagonal cell
}

struct ToleranceCase {
  const char* name;
  double tol;
  double side;  // d(x, y) = d(x, z) = d(y, z) = 2 * side
  bool merges;
};

class PlacementTolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(PlacementTolerance, MergeNeedsDistanceStrictlyBelowTol) {
  const ToleranceCase& c = GetParam();
  const double d = 2 * c.side;
  TestRun run(3, c.tol, {{0, 1, d}, {0, 2, d}, {1, 2, d}});
  const Placed p = place(run, 0, 1, 2);
  EXPECT_EQ(p.merged, c.merges);
  EXPECT_EQ(p.hub, c.merges ? 0 : 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTolerance,
    ::testing::Values(
        ToleranceCase{"equal_to_tol", 0.5, 0.5, false}, ToleranceCase{"below_tol", 0.5, 0.25, true},
        ToleranceCase{"negative_within_tol", 0.5, -0.2, true},
        ToleranceCase{"negative_beyond_tol", 0.5, -0.6, false},
        ToleranceCase{"zero_tol", 0.0, 0.0, false}, ToleranceCase{"negative_tol", -1.0, 0.0, false},
        ToleranceCase{"nan_tol", std::numeric_limits<double>::quiet_NaN(), 0.0, false},
        ToleranceCase{"nan_distance", 0.5, std::numeric_limits<double>::quiet_NaN(), false}),
    [](const auto& info) { return info.param.name; });

// A merge returns the hub's id to the pool; taken again, it is no longer fresh.
TEST(Placement, AnIdTakenAgainIsNotFresh) {
  TestRun run(3, 0.1, {{0, 1, 2.0}, {0, 2, 1.0}, {1, 2, 1.0}});
  run.c.pool = {4, 3};
  const std::optional<Hub> first = run.c.place_steiner({0, 1, 2});
  ASSERT_TRUE(first && first->merged && first->fresh);
  EXPECT_EQ(run.c.pool, (SteinerPool{4, 3}));
  const std::optional<Hub> again = run.c.place_steiner({0, 1, 2});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->fresh);
  run.c.pool = {4};
  EXPECT_TRUE(run.c.place_steiner({0, 1, 2})->fresh);
}

TEST(Placement, EmptyPoolChangesNothing) {
  TestRun run(3, 0.1, {{0, 1, 2.0}, {0, 2, 2.0}, {1, 2, 2.0}});
  run.c.pool.clear();
  EXPECT_FALSE(run.c.place_steiner({0, 1, 2}).has_value());
  EXPECT_TRUE(run.c.tree.adjacency().empty());
  EXPECT_EQ(run.c.W.get(3, 0), 0.0);
}

}  // namespace
}  // namespace kelvaran
