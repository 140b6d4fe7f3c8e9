#include "treerep/neighbour_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace kelvaran {
namespace {

std::vector<std::int32_t> ids(const NeighbourList& list) { return {list.begin(), list.end()}; }

// Lists that grow past their inline room and shrink back keep what an ordered set keeps, and
// copies and moves taken on either side of that room hold the same ids, independently.
TEST(NeighbourList, EditsCopiesAndMovesKeepWhatASetKeeps) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int32_t> id(0, 11);
  NeighbourList list;
  std::set<std::int32_t> expected;
  for (int k = 0; k < 4000; ++k) {
    const std::int32_t v = id(rng);
    if (rng() % 3 == 0) {
      list.erase(v);
      expected.erase(v);
    } else {
      list.insert(v);
      expected.insert(v);
    }
    const std::vector<std::int32_t> want(expected.begin(), expected.end());
    ASSERT_EQ(ids(list), want) << "edit " << k;
    ASSERT_EQ(list.contains(v), expected.count(v) == 1) << "edit " << k;
    if (k % 7 == 0) {
      NeighbourList copy(list);
      list.insert(100);
      list.erase(100);
      NeighbourList moved(std::move(copy));
      ASSERT_EQ(ids(moved), want) << "edit " << k;
      ASSERT_TRUE(copy.empty());
      NeighbourList assigned;
      assigned.insert(-5);
      assigned = moved;
      moved.insert(200);
      ASSERT_EQ(ids(assigned), want) << "edit " << k;
      assigned = std::move(moved);
      ASSERT_EQ(assigned.size(), want.size() + (expected.count(200) ? 0 : 1)) << "edit " << k;
    }
  }
}

}  // namespace
}  // namespace kelvaran
