#include "treerep/construction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace kelvaran {
namespace {

// Condensed Euclidean distances of n random points in the plane.
std::vector<double> plane_points(std::int32_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> xy(2 * static_cast<std::size_t>(n));
  for (double& c : xy) c = u(rng);
  std::vector<double> out;
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = i + 1; j < n; ++j)
      out.push_back(std::hypot(xy[2 * i] - xy[2 * j], xy[2 * i + 1] - xy[2 * j + 1]));
  return out;
}

EdgeWeightMap seeded(const std::vector<double>& d, std::int32_t n, std::uint32_t seed,
                     Partition partition) {
  RandomEngine rng(seed);
  return Construction(n, d.data(), 1e-9, rng, partition).run();
}

// Runs on their own engines share nothing but the input, which they only read: several at
// once give the trees they give alone.
TEST(Construction, RunsSideBySideGiveTheTreesTheyGiveAlone) {
  const std::int32_t n = 400;
  const std::vector<double> d = plane_points(n, 3);
  std::vector<EdgeWeightMap> alone;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    alone.push_back(seeded(d, n, seed, Partition::one_thread));
  }
  std::vector<EdgeWeightMap> together(alone.size());
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < alone.size(); ++k) {
    // Half the runs start partition workers of their own meanwhile.
    const Partition p = k % 2 == 0 ? Partition::one_thread : Partition::four_workers;
    threads.emplace_back([&, k, p] {
      together[k] = seeded(d, n, static_cast<std::uint32_t>(k + 1), p);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < alone.size(); ++k) EXPECT_EQ(together[k], alone[k]) << "seed " << k + 1;
  EXPECT_NE(alone[0], alone[1]);
}

TEST(Construction, InputIsNeverWritten) {
  const std::int32_t n = 200;
  const std::vector<double> d = plane_points(n, 4);
  const std::vector<double> before = d;
  seeded(d, n, 1, Partition::four_workers);
  EXPECT_EQ(d, before);
}

TEST(Construction, AnInterruptionEndsTheRun) {
  const std::int32_t n = 300;
  const std::vector<double> d = plane_points(n, 5);
  RandomEngine rng(1);
  int steps = 0;
  Construction c(n, d.data(), 1e-9, rng, Partition::four_workers, [&] {
    if (++steps == 10) throw std::runtime_error("stop");
  });
  EXPECT_THROW(c.run(), std::runtime_error);
  EXPECT_EQ(steps, 10);
}

}  // namespace
}  // namespace kelvaran
