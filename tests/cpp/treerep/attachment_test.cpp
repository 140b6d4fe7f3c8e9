/*
 * Tests attach_second_kind on hand-filled runs: it takes the point nearest to its last argument
 * out of the zone, cuts the edge between the two vertices it was given, and returns both with that
 * point as a triple.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "treerep/construction.hpp"

namespace kelvaran {
namespace {

TEST(AttachSecondKind, TakesTheNearestPointAndCutsTheEdge) {
  // The listed distances from 10 are 2 to point 5 and 1 to points 8 and 6; in zone order 8
  // precedes 6, so it wins.
  testing::TestRun run(9, 0.1, {{10, 5, 2.0}, {10, 8, 1.0}, {10, 6, 1.0}});
  TreeGraph& tree = run.c.tree;
  tree.add_edge(2, 10);
  tree.add_edge(10, 3);
  std::vector<std::int32_t> zone = {5, 8, 6};
  const auto triple = run.c.attach_second_kind(zone, 2, 10);
  ASSERT_TRUE(triple.has_value());
  EXPECT_EQ(triple->x, 2);
  EXPECT_EQ(triple->y, 10);
  EXPECT_EQ(triple->z, 8);  // the first of the two nearest
  EXPECT_EQ(zone, (std::vector<std::int32_t>{5, 6}));
  EXPECT_EQ(tree.adjacency().at(2), std::vector<std::int32_t>{});
  EXPECT_EQ(tree.adjacency().at(10), std::vector<std::int32_t>{3});
}

TEST(AttachSecondKind, EmptyZoneKeepsTheEdge) {
  testing::TestRun run(3, 0.1, {});
  TreeGraph& tree = run.c.tree;
  tree.add_edge(1, 3);
  std::vector<std::int32_t> zone;
  EXPECT_FALSE(run.c.attach_second_kind(zone, 1, 3).has_value());
  EXPECT_EQ(tree.adjacency().at(1), std::vector<std::int32_t>{3});
}

// With both arguments 1, the unrelated edge 1-2 has to survive.
TEST(AttachSecondKind, SideVertexThatIsTheHubHasNoEdgeToCut) {
  testing::TestRun run(4, 0.1, {{1, 3, 2.0}});
  TreeGraph& tree = run.c.tree;
  tree.add_edge(1, 2);
  std::vector<std::int32_t> zone = {3};
  const auto triple = run.c.attach_second_kind(zone, 1, 1);
  ASSERT_TRUE(triple.has_value());
  EXPECT_EQ(triple->x, 1);
  EXPECT_EQ(triple->y, 1);
  EXPECT_EQ(triple->z, 3);
  EXPECT_TRUE(zone.empty());
  EXPECT_EQ(tree.adjacency().at(1), std::vector<std::int32_t>{2});
}

}  // namespace
}  // namespace kelvaran
