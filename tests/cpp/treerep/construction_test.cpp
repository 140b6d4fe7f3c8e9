#include "treerep/construction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "core/graph.hpp"
#include "graph_csr.hpp"
#include "metric/distance_sources.hpp"
#include "metric/graph_metric.hpp"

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
    threads.emplace_back(
        [&, k, p] { together[k] = seeded(d, n, static_cast<std::uint32_t>(k + 1), p); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < alone.size(); ++k)
    EXPECT_EQ(together[k], alone[k]) << "seed " << k + 1;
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

// Inputs for the side-by-side runs: coordinates (random reals, or small integers whose ties
// make many merges and reused Steiner ids) and unweighted graphs.
enum class Input { real_points, integer_points, random_graph, tree_graph, grid_graph };

struct Sample {
  std::vector<double> coordinates;
  std::int32_t d = 0;
  Graph graph;
  testing::Csr csr;
};

Sample make_sample(Input kind, std::int32_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Sample s;
  if (kind == Input::real_points || kind == Input::integer_points) {
    s.d = kind == Input::real_points ? 10 : 2;
    s.coordinates.resize(static_cast<std::size_t>(n) * s.d);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double& c : s.coordinates) {
      c = kind == Input::real_points ? u(rng) : static_cast<double>(rng() % 4);
    }
    return s;
  }
  for (std::int32_t v = 1; v < n; ++v) {
    // Trees hang each vertex below an earlier one; the grid joins rows of 10.
    if (kind == Input::grid_graph) {
      if (v % 10 != 0) s.graph.add_edge(v, v - 1);
      if (v >= 10) s.graph.add_edge(v, v - 10);
    } else {
      s.graph.add_edge(v, static_cast<std::int32_t>(rng() % v));
    }
  }
  if (kind == Input::random_graph) {
    for (std::int32_t k = 0; k < 2 * n; ++k) {
      const auto u = static_cast<std::int32_t>(rng() % n);
      s.graph.add_edge(u, static_cast<std::int32_t>(rng() % n));
    }
  }
  s.csr = testing::csr_of(s.graph, n);
  return s;
}

struct SideBySide {
  Input kind;
  std::int32_t n;
  double tol;
};

class OnDemandAgainstDense : public ::testing::TestWithParam<SideBySide> {};

// The dense construction is the oracle: fed the distances the source gives (for graphs the
// all-pairs metric computed independently), it must give the same edges and lengths, bit for
// bit, for every seed.
TEST_P(OnDemandAgainstDense, SameSeedSameTree) {
  const SideBySide c = GetParam();
  for (unsigned seed = 1; seed <= 4; ++seed) {
    Sample s = make_sample(c.kind, c.n, seed);
    std::unique_ptr<DistanceSource> source;
    std::vector<double> dense;
    if (s.d > 0) {
      source = std::make_unique<CoordinateSource>(s.coordinates.data(), c.n, s.d,
                                                  PointMetric::euclidean);
      dense.resize(static_cast<std::size_t>(c.n) * (c.n - 1) / 2);
      condensed_distances(*source, dense.data());
    } else {
      source = std::make_unique<GraphSource>(c.n, s.csr.offsets.data(), s.csr.targets.data(),
                                             s.csr.targets.size());
      const CondensedMatrix m = shortest_path_metric(s.graph, 0.1);
      dense.assign(m.data(), m.data() + m.cell_count());
    }
    RandomEngine a(seed);
    const EdgeWeightMap expected = Construction(c.n, dense.data(), c.tol, a).run();
    RandomEngine b(seed);
    const EdgeWeightMap got = OnDemandConstruction(*source, c.tol, b).run();
    ASSERT_EQ(got, expected) << "seed " << seed;
    EXPECT_EQ(a(), b()) << "both drew the same numbers";
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, OnDemandAgainstDense,
                         ::testing::Values(SideBySide{Input::real_points, 2, 1e-9},
                                           SideBySide{Input::real_points, 3, 1e-9},
                                           SideBySide{Input::real_points, 700, 1e-9},
                                           SideBySide{Input::integer_points, 600, 1e-9},
                                           SideBySide{Input::integer_points, 300, 0.3},
                                           SideBySide{Input::random_graph, 500, 0.1},
                                           SideBySide{Input::tree_graph, 400, 0.1},
                                           SideBySide{Input::grid_graph, 300, 0.1},
                                           SideBySide{Input::grid_graph, 200, 1.5}));

// Stored cells per point grow with the recursion depth, not with N: quadrupling N leaves
// them well under twice as many, where a dense store would hold four times as many per point.
TEST(OnDemandConstruction, StoredCellsGrowWithNTimesDepth) {
  std::vector<double> per_point;
  for (const std::int32_t n : {500, 1000, 2000}) {
    Sample s = make_sample(Input::real_points, n, 3);
    CoordinateSource source(s.coordinates.data(), n, s.d, PointMetric::euclidean);
    RandomEngine rng(5);
    OnDemandConstruction c(source, 1e-9, rng);
    c.run();
    per_point.push_back(static_cast<double>(c.W.stored_cells()) / n);
  }
  EXPECT_LT(per_point[0], 100.0);
  EXPECT_LT(per_point[2], 1.5 * per_point[0]);
}

}  // namespace
}  // namespace kelvaran
