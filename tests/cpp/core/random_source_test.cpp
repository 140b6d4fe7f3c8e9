#include "core/random_source.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <vector>

namespace kelvaran {
namespace {

TEST(RandomSource, FirstOutputsOfSeedOne) {
  RandomEngine rng = seeded_engine();
  const std::vector<std::uint32_t> expected = {1791095845u, 4282876139u, 3093770124u, 4005303368u,
                                               491263u};
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(rng(), expected[k]) << "output " << k;
}

TEST(RandomSource, SharedEngineIsOneObject) { EXPECT_EQ(&shared_rng(), &shared_rng()); }

TEST(RandomSource, ShuffleOfTenIds) {
  RandomEngine rng = seeded_engine();
  std::vector<std::int32_t> ids(10);
  std::iota(ids.begin(), ids.end(), 0);
  shuffle_ids(rng, ids.data(), ids.data() + ids.size());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{3, 5, 2, 7, 0, 8, 6, 4, 1, 9}));
}

TEST(RandomSource, ShortRangesDrawNothing) {
  RandomEngine rng = seeded_engine();
  std::vector<std::int32_t> one = {42};
  shuffle_ids(rng, one.data(), one.data());
  shuffle_ids(rng, one.data(), one.data() + 1);
  EXPECT_EQ(one, std::vector<std::int32_t>{42});
  EXPECT_EQ(rng(), 1791095845u);
}

TEST(RandomSource, TwoElementShuffleKeepsOrderWithFirstOutput) {
  RandomEngine rng = seeded_engine();
  std::vector<std::int32_t> pair = {8, 9};
  shuffle_ids(rng, pair.data(), pair.data() + 2);
  EXPECT_EQ(pair, (std::vector<std::int32_t>{8, 9}));
  EXPECT_EQ(rng(), 4282876139u);  // exactly one output consumed
}

// With bound 2^31 + 1 every output at or above the bound lies in the incomplete block: the
// second to fourth outputs of seed 1 are discarded and the fifth is taken.
TEST(RandomSource, DrawBelowDiscardsTheIncompleteBlock) {
  RandomEngine rng = seeded_engine();
  const std::uint32_t bound = (1u << 31) + 1u;
  EXPECT_EQ(draw_below(rng, bound), 1791095845u);
  EXPECT_EQ(draw_below(rng, bound), 491263u);
}

TEST(RandomSource, DrawBelowReducesAcceptedOutputs) {
  RandomEngine rng = seeded_engine();
  EXPECT_EQ(draw_below(rng, 2u), 1791095845u % 2u);
  EXPECT_EQ(draw_below(rng, 1u << 31), 4282876139u % (1u << 31));
  EXPECT_EQ(draw_below(rng, 10u), 3093770124u % 10u);
  // With bound 0xFFFFFFFF only the output 0xFFFFFFFF itself would be discarded.
  EXPECT_EQ(draw_below(rng, 0xFFFFFFFFu), 4005303368u);
}

// SplitMix64 from state 0 gives 0xE220A8397B1DCDAF, then 0x6E789E6AA1B965F4; a draw is the
// high half.
TEST(StepStream, DrawsTheHighHalvesOfSplitMix64) {
  StepStream s{0};
  EXPECT_EQ(s(), 0xE220A839u);
  EXPECT_EQ(s(), 0x6E789E6Au);
}

// The keys of the steps of a seven-way recursion three levels deep, under two seeds: all
// distinct, so no two steps share a stream.
TEST(StepStream, StepKeysDoNotRepeat) {
  std::set<std::uint64_t> keys;
  std::size_t made = 0;
  for (const std::uint64_t seed : {0u, 1u}) {
    std::vector<std::uint64_t> level{root_stream_key(seed)};
    for (int depth = 0; depth < 3; ++depth) {
      std::vector<std::uint64_t> next;
      for (const std::uint64_t parent : level) {
        keys.insert(parent);
        ++made;
        for (std::uint64_t zone = 0; zone < 7; ++zone) {
          next.push_back(child_stream_key(parent, zone));
        }
      }
      level = std::move(next);
    }
    for (const std::uint64_t k : level) {
      keys.insert(k);
      ++made;
    }
  }
  EXPECT_EQ(keys.size(), made);
}

TEST(StepStream, ShufflesByTheSameRuleAsTheEngine) {
  std::vector<std::int32_t> ids{0, 1, 2, 3, 4, 5, 6, 7};
  StepStream a{42};
  shuffle_ids(a, ids.data(), ids.data() + ids.size());
  StepStream b{42};
  std::vector<std::int32_t> expected{0, 1, 2, 3, 4, 5, 6, 7};
  for (std::size_t t = 1; t < expected.size(); ++t) {
    std::swap(expected[t], expected[draw_below(b, static_cast<std::uint32_t>(t + 1))]);
  }
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(a(), b());
}

}  // namespace
}  // namespace kelvaran
