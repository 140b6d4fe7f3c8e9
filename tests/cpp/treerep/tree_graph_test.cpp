#include "treerep/tree_graph.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/graph.hpp"

namespace kelvaran {
namespace {

// Random edits applied to a TreeGraph and to a Graph leave the same entries, through the
// table's growth and the removals that shift entries back; ids span a range the table must
// wrap around in.
TEST(TreeGraph, EditsLeaveWhatGraphLeaves) {
  for (const std::int32_t range : {6, 40, 3000}) {
    std::mt19937 rng(static_cast<unsigned>(range));
    std::uniform_int_distribution<std::int32_t> id(0, range - 1);
    TreeGraph tree;
    Graph graph;
    for (int k = 0; k < 20000; ++k) {
      const std::int32_t u = id(rng);
      const std::int32_t v = id(rng);
      switch (rng() % 4) {
        case 0:
        case 1:
          tree.add_edge(u, v);
          graph.add_edge(u, v);
          break;
        case 2:
          tree.remove_edge(u, v);
          graph.remove_edge(u, v);
          break;
        default:
          tree.retract(u, v);
          graph.retract(u, v);
      }
      if (k % 997 == 0) {
        ASSERT_EQ(tree.adjacency(), graph.adjacency) << range << ", edit " << k;
      }
    }
    EXPECT_EQ(tree.adjacency(), graph.adjacency) << range;
    EXPECT_EQ(tree.vertex_count(), graph.adjacency.size()) << range;
    for (std::int32_t v = 0; v < range; ++v) {
      const auto held = graph.adjacency.find(v);
      const NeighbourList* list = tree.neighbours(v);
      ASSERT_EQ(list != nullptr, held != graph.adjacency.end()) << range << ": " << v;
      if (list) {
        EXPECT_EQ(std::vector<std::int32_t>(list->begin(), list->end()), held->second)
            << range << ": " << v;
      }
    }
  }
}

TEST(TreeGraph, RefusesNegativeIds) {
  TreeGraph tree;
  EXPECT_THROW(tree.add_edge(-1, 3), std::invalid_argument);
  EXPECT_EQ(tree.neighbours(-1), nullptr);
}

}  // namespace
}  // namespace kelvaran
