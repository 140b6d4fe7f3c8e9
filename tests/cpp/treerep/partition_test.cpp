/*
 * Checks how one partition step sorts points around a hub, with distances small enough to work out
 * by hand. A case writes each point's distances to 0, 1 and 2, runs partition_zones over a list,
 * then reads back the zones, the hub distances, the tree and the pool. The distances have to be
 * set first, and list order matters because a merge changes the hub in the middle of a pass.
 */
#include "treerep/partition.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "fixtures.hpp"

namespace kelvaran {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// x = 0, y = 1, z = 2 at distance 1 from the hub 8 (four points and four Steiner ids);
// points 3 to 7 are placed with the distances each case gives.
struct Step {
  testing::TestRun run;
  // These references point into run, so run is declared before them; a copied Step would still
  // refer to the original's cells, tree and pool.
  DenseCells& w;
  TreeGraph& tree;
  SteinerPool& pool;
  ZoneSet zones;
  Hub hub{8, false, true};

  explicit Step(double tol)
      : run(8, tol,
            {{0, 1, 2.0},
             {1, 2, 2.0},
             {0, 2, 2.0},
             {8, 0, 1.0},
             {8, 1, 1.0},
             {8, 2, 1.0},
             {8, 12, 4.5}}),
        w(run.c.W),
        tree(run.c.tree),
        pool(run.c.pool) {
    for (const int v : {0, 1, 2}) tree.add_edge(8, v);
  }
  void set(std::int32_t w_id, double dx, double dy, double dz) {
    w.at(w_id, 0) = dx;
    w.at(w_id, 1) = dy;
    w.at(w_id, 2) = dz;
  }
  void partition(const std::vector<std::int32_t>& points) {
    run.c.partition_zones(points, {0, 1, 2}, hub, zones);
  }
  // Gives -1 for a point in no zone: one that took the hub's place, or one whose distances include
  // NaN.
  int zone_of(std::int32_t p) const {
    for (int k = 0; k < 7; ++k)
      for (const auto q : zones[k])
        if (q == p) return k;
    return -1;
  }
};

struct PointCase {
  const char* name;
  double tol;
  double dx, dy, dz;
  int zone;
  // Without NaN, this is the largest of (d(p, a) + d(p, b) - 2) / 2 over the three pairs of the
  // triple, or the mean when all three agree within tol.
  double hub_distance;
};

class PlacePoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(PlacePoint, LandsInItsZoneWithItsHubDistance) {
  const PointCase& c = GetParam();
  Step s(c.tol);
  s.set(3, c.dx, c.dy, c.dz);
  s.partition({3});
  EXPECT_EQ(s.zone_of(3), c.zone);
  EXPECT_EQ(s.w.get(8, 3), c.hub_distance);
  EXPECT_EQ(s.hub.id, 8);
  EXPECT_FALSE(s.hub.merged);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, PlacePoint,
    ::testing::Values(PointCase{"branch_at_hub", 0.1, 3, 3, 3, 0, 2.0},
                      PointCase{"beyond_z", 0.1, 3, 3, 1, 1, 2.0},
                      PointCase{"middle_of_hub_z_edge", 0.1, 2.5, 2.5, 1.5, 2, 1.5},
                      // the z distance decides the side test on the x and y sides too
                      PointCase{"beyond_x", 0.1, 1, 3, 3, 4, 2.0},
                      PointCase{"beyond_y", 0.1, 3, 1, 3, 6, 2.0},
                      PointCase{"x_side_first_kind_by_dz", 0.1, 1, 5, 2, 3, 2.5},
                      PointCase{"y_side_first_kind_by_dz", 0.1, 5, 1, 2, 5, 2.5},
                      PointCase{"tie_goes_to_z_side", 0.1, 1, 5, 1, 2, 2.0},
                      PointCase{"difference_equal_to_tol", 0.5, 3, 3, 2, 2, 2.0},
                      PointCase{"difference_below_tol", 0.51, 3, 3, 2, 0, 5.0 / 3},
                      PointCase{"nan_first_product", 0.1, nan, 3, 3, -1, 0.0},
                      PointCase{"zero_tol", 0.0, 3, 3, 3, 2, 2.0}),
    [](const auto& info) { return info.param.name; });

// Points 3 and 4 are both at distance (1 + 1 - 2) / 2 = 0 from the hub, but just the first in the
// list replaces it.
TEST(PlacePoint, PointAtTheHubTakesItsPlace) {
  Step s(0.1);
  s.set(3, 1, 1, 1);
  s.set(4, 1, 1, 1);
  s.set(5, 3, 3, 1);
  s.partition({3, 4, 5});
  EXPECT_TRUE(s.hub.merged);
  EXPECT_EQ(s.hub.id, 3);
  EXPECT_EQ(s.pool, (SteinerPool{8}));
  EXPECT_EQ(s.zone_of(3), -1);
  // later points use the new hub; a second point at the hub joins zone 0
  EXPECT_EQ(s.zone_of(4), 0);
  EXPECT_EQ(s.w.get(3, 4), 0.0);
  EXPECT_EQ(s.zone_of(5), 1);
  EXPECT_EQ(s.w.get(3, 5), 2.0);
  // the merged point inherits the hub's Steiner distances and the hub's edges
  EXPECT_EQ(s.w.get(3, 12), 4.5);
  for (const int v : {0, 1, 2}) EXPECT_EQ(s.w.get(8, v), 0.0);
  EXPECT_EQ(s.tree.adjacency(), (AdjacencyMap{{0, {3}}, {1, {3}}, {2, {3}}, {3, {0, 1, 2}}}));
}

TEST(PlacePoint, NoMergeOnceTheHubWasReplaced) {
  Step s(0.1);
  s.hub.merged = true;
  s.set(3, 1, 1, 1);
  s.partition({3});
  EXPECT_EQ(s.zone_of(3), 0);
  EXPECT_EQ(s.hub.id, 8);
  EXPECT_TRUE(s.pool.empty());
}

// Point 5 comes before 3 in zone 1 because the list has it first, whatever the ids.
TEST(PartitionZones, KeepsListOrderWithinZones) {
  Step s(0.1);
  s.set(3, 3, 3, 1);
  s.set(4, 3, 3, 3);
  s.set(5, 4, 4, 2);
  s.set(6, 3.5, 3.5, 3.5);
  s.partition({5, 4, 3, 6});
  EXPECT_EQ(s.zones[1], (std::vector<std::int32_t>{5, 3}));
  EXPECT_EQ(s.zones[0], (std::vector<std::int32_t>{4, 6}));
  Step empty(0.1);
  empty.partition({});
  for (int k = 0; k < 7; ++k) EXPECT_TRUE(empty.zones[k].empty());
}

}  // namespace
}  // namespace kelvaran
