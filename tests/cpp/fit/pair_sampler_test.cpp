/*
 * Draws pairs of points from small trees with sample_pairs and checks what must hold of the
 * parallel arrays i and j it returns. with() packs the settings, and partners() folds a sample
 * into one neighbour set per point, whichever side drew the pair. The path and the star have near
 * partners known by hand; on random trees the tests check bounds, counts and repeatability
 * instead.
 */
#include "fit/pair_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fit_oracles.hpp"

namespace kelvaran {
namespace {

std::vector<std::set<std::int64_t>> partners(const SampledPairs& p, std::int32_t n) {
  std::vector<std::set<std::int64_t>> out(static_cast<std::size_t>(n));
  for (std::size_t k = 0; k < p.i.size(); ++k) {
    // Both ends are credited and a set drops repeats, so the pairs (0, 1) and (1, 0) leave points
    // 0 and 1 with one partner each.
    out[static_cast<std::size_t>(p.i[k])].insert(p.j[k]);
    out[static_cast<std::size_t>(p.j[k])].insert(p.i[k]);
  }
  return out;
}

PairSampling with(std::int32_t k, std::uint64_t seed, int threads = 1, std::int32_t landmarks = 0) {
  PairSampling s;
  s.per_point = k;
  s.seed = seed;
  s.n_threads = threads;
  s.landmarks = landmarks;
  return s;
}

TEST(PairSampler, PairsAreValidAndEveryPointHasItsPartners) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const std::int32_t n = 400;
    const WeightedTree t = build(random_tree(n, 700, seed));
    for (const std::int32_t k : {1, 2, 5, 16}) {
      const SampledPairs p = sample_pairs(t, with(k, seed));
      ASSERT_EQ(p.i.size(), p.j.size());
      std::set<std::pair<std::int64_t, std::int64_t>> seen;
      std::size_t repeats = 0;
      for (std::size_t q = 0; q < p.i.size(); ++q) {
        ASSERT_GE(p.i[q], 0);
        ASSERT_LT(p.i[q], n);
        ASSERT_GE(p.j[q], 0);
        ASSERT_LT(p.j[q], n);
        ASSERT_NE(p.i[q], p.j[q]);
        if (q > 0) {
          ASSERT_LE(p.i[q - 1], p.i[q]);  // point by point
        }
        // Ordering the two ends makes (3, 7) and (7, 3) the same key. minmax returns references
        // into p's vectors, which outlive the key.
        const auto key = std::minmax(p.i[q], p.j[q]);
        if (!seen.insert(key).second) ++repeats;
      }
      // only two uniform draws that chose each other can repeat a pair
      EXPECT_LE(repeats, p.i.size() / 50 + 1) << "k " << k;
      const auto all = partners(p, n);
      // Counts partners from either side, while the bound below counts drawn pairs: a point may
      // reach k through a pair that the other end drew.
      for (const auto& s : all) EXPECT_GE(s.size(), static_cast<std::size_t>(k));
      EXPECT_LE(p.i.size(), static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
    }
  }
}

TEST(PairSampler, NearPartnersAreTheNearestByTreePath) {
  const std::int32_t n = 300;
  const WeightedTree t = path_tree(n);
  PairSampling s = with(8, 3);
  s.near = 4;
  const SampledPairs p = sample_pairs(t, s);
  const auto all = partners(p, n);
  // Points within two steps of an end lack a neighbour on one side, so their four nearest are
  // others.
  for (std::int32_t x = 2; x < n - 2; ++x) {
    for (const std::int32_t y : {x - 2, x - 1, x + 1, x + 2}) {
      EXPECT_EQ(all[static_cast<std::size_t>(x)].count(y), 1u) << x << " " << y;
    }
  }
}

TEST(PairSampler, SameSeedSamePairsWhateverTheThreads) {
  const WeightedTree t = build(random_tree(2000, 3000, 8));
  const SampledPairs one = sample_pairs(t, with(12, 5, 1));
  const SampledPairs four = sample_pairs(t, with(12, 5, 4));
  EXPECT_EQ(one.i, four.i);
  EXPECT_EQ(one.j, four.j);
  const SampledPairs other = sample_pairs(t, with(12, 6, 1));
  // i is grouped by point and may match under another seed; the partners in j are what the seed
  // must change.
  EXPECT_NE(one.j, other.j);
}

TEST(PairSampler, EnoughPartnersMeansEveryPairOnce) {
  const WeightedTree t = build(random_tree(7, 10, 2));
  // 6 is all the other points and 50 is more than there are; both must give the 7 * 6 / 2 = 21
  // pairs.
  for (const std::int32_t k : {6, 50}) {
    const SampledPairs p = sample_pairs(t, with(k, 1));
    ASSERT_EQ(p.i.size(), 21u);
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    for (std::size_t q = 0; q < p.i.size(); ++q) seen.insert(std::minmax(p.i[q], p.j[q]));
    EXPECT_EQ(seen.size(), 21u);
  }
}

TEST(PairSampler, UniformPartnersComeFromTheLandmarks) {
  const std::int32_t n = 1000;
  const WeightedTree t = path_tree(n);
  const SampledPairs p = sample_pairs(t, with(2, 4, 2, 3));  // one near, one uniform
  std::set<std::int64_t> far_ends;
  for (std::size_t q = 0; q < p.i.size(); ++q) {
    // Neighbours on the path have ids one apart, so a wider gap marks a uniform draw, whose
    // landmark is in j.
    if (std::abs(p.i[q] - p.j[q]) > 1) far_ends.insert(p.j[q]);
  }
  EXPECT_LE(far_ends.size(), 3u);
  EXPECT_GE(far_ends.size(), 1u);
}

TEST(PairSampler, SpreadsTheChoicesOfAStarsLeaves) {
  // a Steiner hub with 500 leaf points: near partners are all at the same distance
  EdgeList e;
  e.n = 500;
  for (std::int32_t k = 0; k < 500; ++k) {
    e.u.push_back(500);
    e.v.push_back(k);
    e.w.push_back(1.0);
  }
  // one near partner each, the uniform one from a single landmark
  const SampledPairs p = sample_pairs(build(e), with(2, 1, 1, 1));
  std::set<std::int64_t> chosen(p.j.begin(), p.j.end());
  // The single landmark adds few distinct ids, so over 200 must come from near choices that break
  // the ties differently from leaf to leaf.
  EXPECT_GT(chosen.size(), 200u);
}

TEST(PairSampler, Refusals) {
  const WeightedTree t = build(random_tree(10, 12, 1));
  EXPECT_THROW(sample_pairs(t, with(0, 1)), std::invalid_argument);
  EXPECT_THROW(sample_pairs(t, with(3, 1, 0)), std::invalid_argument);
  EXPECT_THROW(sample_pairs(t, with(3, 1, 1, -1)), std::invalid_argument);
  PairSampling s = with(3, 1);
  s.near = -2;
  EXPECT_THROW(sample_pairs(t, s), std::invalid_argument);
}

}  // namespace
}  // namespace kelvaran
