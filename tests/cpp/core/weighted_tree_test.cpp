/*
 * Checks how an edge list becomes a WeightedTree with dense vertex ids, and the walks that run
 * over it: rooting, path lengths, height and centre. Points keep their ids 0 to n - 1 and the
 * other vertices follow in ascending order of their original ids. The walks take and return dense
 * ids, so expected values must be read in those. A last test runs the long walks with an interrupt
 * check that counts or throws.
 */
#include "core/weighted_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvaran {
namespace {

// Edge k joins u[k] and v[k] with length w[k]. The edge count passed on is the size of w, so the
// three vectors must have equal lengths.
struct EdgeList {
  std::vector<std::int64_t> u, v;
  std::vector<double> w;
};

WeightedTree build(std::int32_t n, const EdgeList& e) {
  return make_weighted_tree(n, e.u.data(), e.v.data(), e.w.data(), e.w.size());
}

TEST(WeightedTree, RenumbersSteinerVerticesAfterThePointsInIdOrder) {
  // Star of points 0, 1, 2 around Steiner 9, with point 2 carrying Steiner 5 on a branch.
  const WeightedTree t = build(3, {{9, 9, 9, 5}, {0, 1, 2, 2}, {1.0, 2.0, 3.0, 4.0}});
  EXPECT_EQ(t.vertex_count(), 5);
  EXPECT_EQ(t.original_id, (std::vector<std::int64_t>{0, 1, 2, 5, 9}));
  EXPECT_EQ(t.edge_u, (std::vector<std::int32_t>{4, 4, 4, 3}));
  // Neighbours ascending, each entry naming its edge.
  const auto at = [&](std::size_t x) {
    // The neighbours of x are the entries from offset[x] up to, but not including, offset[x + 1].
    return std::vector<std::int32_t>(t.neighbour.begin() + static_cast<long>(t.offset[x]),
                                     t.neighbour.begin() + static_cast<long>(t.offset[x + 1]));
  };
  EXPECT_EQ(at(2), (std::vector<std::int32_t>{3, 4}));
  EXPECT_EQ(at(4), (std::vector<std::int32_t>{0, 1, 2}));
  // edge_of runs parallel to neighbour and holds the index of the input edge, so one end of that
  // edge must be the neighbour listed.
  for (std::size_t e = 0; e < t.neighbour.size(); ++e) {
    const auto k = static_cast<std::size_t>(t.edge_of[e]);
    EXPECT_TRUE(t.edge_u[k] == t.neighbour[e] || t.edge_v[k] == t.neighbour[e]);
  }
}

// The root has -1 as parent and as parent edge. The other entries of parent_edge are input edge
// indices, so vertex 3 is reached by edge 2.
TEST(WeightedTree, RootedOrderIsBreadthFirstWithParents) {
  const WeightedTree t = build(4, {{0, 1, 1}, {1, 2, 3}, {1.0, 1.0, 1.0}});
  const RootedOrder r = root_tree(t, 0);
  EXPECT_EQ(r.order, (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(r.parent, (std::vector<std::int32_t>{-1, 0, 1, 1}));
  EXPECT_EQ(r.parent_edge, (std::vector<std::int32_t>{-1, 0, 1, 2}));
  EXPECT_THROW(root_tree(t, 4), std::invalid_argument);
}

TEST(WeightedTree, SinglePointWithoutEdgesIsATree) {
  const WeightedTree t = build(1, {});
  EXPECT_EQ(t.vertex_count(), 1);
  EXPECT_EQ(root_tree(t, 0).order.size(), 1u);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The message need only occur within the error text.
struct BadTree {
  const char* name;
  std::int32_t n;
  EdgeList edges;
  const char* message;
};

class WeightedTreeRefuses : public ::testing::TestWithParam<BadTree> {};

TEST_P(WeightedTreeRefuses, WithItsReason) {
  const BadTree& c = GetParam();
  EXPECT_THAT([&] { build(c.n, c.edges); },
              ::testing::ThrowsMessage<std::invalid_argument>(::testing::HasSubstr(c.message)));
}

// Some cases cannot be caught by counting edges. The last has 5 vertices and 4 edges, as a tree
// would, yet 0, 1, 2 form a cycle and 3, 4 stand apart; "twice" also has the right count for 3
// points.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightedTreeRefuses,
    ::testing::Values(BadTree{"negative", 2, {{0}, {-1}, {1.0}}, "negative"},
                      BadTree{"self_loop", 2, {{0, 1}, {1, 1}, {1.0, 1.0}}, "self-loop"},
                      BadTree{"missing_point", 3, {{0}, {1}, {1.0}}, "not a tree"},
                      BadTree{"repeated", 3, {{0, 1, 0}, {1, 0, 2}, {1.0, 1.0, 1.0}}, "not a tree"},
                      BadTree{"twice", 3, {{0, 1}, {1, 0}, {1.0, 1.0}}, "twice"},
                      BadTree{"cycle_and_component",
                              5,
                              {{0, 1, 2, 3}, {1, 2, 0, 4}, {1.0, 1.0, 1.0, 1.0}},
                              "more than one component"}),
    [](const auto& info) { return std::string(info.param.name); });

// Star of points 0, 1, 2 around Steiner 9 (dense 4), point 2 carrying Steiner 5 (dense 3).
const EdgeList kBranchedStar{{9, 9, 9, 5}, {0, 1, 2, 2}, {1.0, 2.0, 3.0, 4.0}};

TEST(PathLengths, SumTheEdgesOnEachPathAndReuseTheirBuffers) {
  const WeightedTree t = build(3, kBranchedStar);
  EXPECT_EQ(path_lengths_from(t, 0), (std::vector<double>{0.0, 3.0, 4.0, 8.0, 1.0}));
  // The buffer starts with the wrong size and a stale value, and is then used for two sources, so
  // each call must resize and overwrite it fully.
  std::vector<double> lengths{99.0};
  TreeWalk walk;
  path_lengths_from(t, 3, lengths, walk);
  EXPECT_EQ(lengths, (std::vector<double>{8.0, 9.0, 4.0, 0.0, 7.0}));
  path_lengths_from(t, 1, lengths, walk);
  EXPECT_EQ(lengths, (std::vector<double>{3.0, 0.0, 5.0, 9.0, 2.0}));
}

TEST(PathLengths, RefuseASourceThatIsNoVertex) {
  const WeightedTree t = build(3, kBranchedStar);
  for (const std::int32_t source : {-1, 5}) {
    EXPECT_THAT(
        [&] { path_lengths_from(t, source); },
        ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq("index out of bounds")));
  }
}

// Height counts Steiner vertices as well as points. Over points alone dense vertex 4 would have
// height 3 and be the centre; its distance of 7 to Steiner 5 makes point 2 the centre with height
// 5.
TEST(TreeCentre, IsTheVertexOfSmallestHeight) {
  const WeightedTree t = build(3, kBranchedStar);
  // Heights: 0 -> 8, 1 -> 9, 2 -> 5, 5 -> 9, 9 -> 7.
  EXPECT_EQ(tree_centre(t), 2);
  EXPECT_EQ(tree_height(t, 2), 5.0);
  EXPECT_EQ(tree_height(t, 4), 7.0);
}

TEST(TreeCentre, TakesTheSmallestIdOnTies) {
  // Path 0 - 1 - 2 - 3 of unit edges: vertices 1 and 2 both have height 2.
  EXPECT_EQ(tree_centre(build(4, {{0, 1, 2}, {1, 2, 3}, {1.0, 1.0, 1.0}})), 1);
  EXPECT_EQ(tree_centre(build(1, {})), 0);
}

}  // namespace
}  // namespace kelvaran

namespace kelvaran {
namespace {

// Each walk over the tree checks every kStepsPerCheck steps, and stops at any of its checks
// with its result unchanged by the checks.
TEST(WeightedTree, LongWalksCheckEveryStretchAndKeepTheirResults) {
  constexpr std::size_t kStretches = 4;
  const auto vertices = static_cast<std::int64_t>(kStretches * kStepsPerCheck);
  EdgeList e;
  for (std::int64_t v = 1; v < vertices; ++v) {
    e.u.push_back((v * 7919) % v);
    e.v.push_back(v);
    // Lengths run from 0.5 to 4.5 in steps of 1, which doubles hold exactly.
    e.w.push_back(static_cast<double>(v % 5) + 0.5);
  }
  const auto n = static_cast<std::int32_t>(vertices);
  const WeightedTree plain = build(n, e);
  // Each walk is wrapped to return a vector of doubles, so one loop can compare them all; parents
  // and the centre are converted for that.
  const std::vector<std::function<std::vector<double>(const InterruptCheck&)>> walks = {
      [&](const InterruptCheck& c) {
        return make_weighted_tree(n, e.u.data(), e.v.data(), e.w.data(), e.w.size(), c).length;
      },
      [&](const InterruptCheck& c) {
        const RootedOrder r = root_tree(plain, 5, c);
        return std::vector<double>(r.parent.begin(), r.parent.end());
      },
      [&](const InterruptCheck& c) { return path_lengths_from(plain, 9, c); },
      [&](const InterruptCheck& c) {
        return std::vector<double>{static_cast<double>(tree_centre(plain, c))};
      },
  };
  for (std::size_t k = 0; k < walks.size(); ++k) {
    std::size_t calls = 0;
    // The same walk runs with a counting check and with an empty one, and the results must be
    // exactly equal.
    EXPECT_EQ(walks[k]([&]() { ++calls; }), walks[k]({})) << "walk " << k;
    // Four stretches have three boundaries between them, so a walk need not check at its very
    // start or end.
    EXPECT_GE(calls, kStretches - 1) << "walk " << k;
    EXPECT_THROW(walks[k]([] { throw std::runtime_error("stop"); }), std::runtime_error)
        << "walk " << k;
  }
}

}  // namespace
}  // namespace kelvaran
