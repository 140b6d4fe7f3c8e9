#include "treerep/construction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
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
enum class Input {
  real_points,
  integer_points,
  random_graph,
  tree_graph,
  grid_graph,
  path_graph,
  star_graph
};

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
    if (kind == Input::path_graph) {
      s.graph.add_edge(v, v - 1);
    } else if (kind == Input::star_graph) {
      s.graph.add_edge(v, 0);
    } else if (kind == Input::grid_graph) {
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
                                           SideBySide{Input::grid_graph, 200, 1.5},
                                           SideBySide{Input::path_graph, 500, 0.1},
                                           SideBySide{Input::star_graph, 500, 0.1}));

// A step reads every point's distance to its triple, and its descendants read again those to
// the triple vertices they inherit: when every such distance is kept or searched from its
// triple vertex, a run makes about one search per point; and when the cells no later step reads
// are dropped, a fixed number of cells per point remain. On a path and a star, whose trees are
// deep or whose steps are many, both stay within a fixed multiple of N as N grows.
TEST(OnDemandConstruction, SearchesGrowLinearlyOnPathsAndStars) {
  for (const Input kind : {Input::path_graph, Input::star_graph}) {
    for (const std::int32_t n : {1000, 4000}) {
      Sample s = make_sample(kind, n, 1);
      GraphSource source(n, s.csr.offsets.data(), s.csr.targets.data(), s.csr.targets.size());
      RandomEngine rng(3);
      OnDemandConstruction c(source, 0.1, rng);
      c.run();
      const char* name = kind == Input::path_graph ? "path " : "star ";
      EXPECT_LE(source.searches(), 2u * static_cast<std::uint64_t>(n)) << name << n;
      EXPECT_LE(c.W.stored_cells(), 8u * static_cast<std::size_t>(n)) << name << n;
    }
  }
}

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

// The working distances of a sample as the dense path takes them: condensed Euclidean
// distances of its coordinates, or the all-pairs hop counts of its graph.
std::vector<double> dense_distances(const Sample& s, std::int32_t n) {
  if (s.d > 0) {
    CoordinateSource source(s.coordinates.data(), n, s.d, PointMetric::euclidean);
    std::vector<double> out(static_cast<std::size_t>(n) * (n - 1) / 2);
    condensed_distances(source, out.data());
    return out;
  }
  const CondensedMatrix m = shortest_path_metric(s.graph, 0.1);
  return std::vector<double>(m.data(), m.data() + m.cell_count());
}

std::unique_ptr<DistanceSource> source_of(const Sample& s, std::int32_t n) {
  if (s.d > 0) {
    return std::make_unique<CoordinateSource>(s.coordinates.data(), n, s.d, PointMetric::euclidean);
  }
  return std::make_unique<GraphSource>(n, s.csr.offsets.data(), s.csr.targets.data(),
                                       s.csr.targets.size());
}

class ZonedRun : public ::testing::TestWithParam<SideBySide> {};

// Zones of thousands of points are handed to the pool, so the threads run them in an order
// that varies from run to run; the tree must not move, bit for bit, and the on-demand cells
// must give the dense tree.
TEST_P(ZonedRun, SameTreeForAnyThreadCountDenseOrOnDemand) {
  const SideBySide c = GetParam();
  const Sample s = make_sample(c.kind, c.n, 7);
  const std::vector<double> d = dense_distances(s, c.n);
  const EdgeList one = construct_seeded(c.n, d.data(), c.tol, 11, 1, Partition::one_thread);
  for (const int threads : {2, 3, 8}) {
    for (const Partition p : {Partition::one_thread, Partition::four_workers}) {
      ASSERT_EQ(construct_seeded(c.n, d.data(), c.tol, 11, threads, p), one)
          << threads << " threads";
    }
  }
  for (const int threads : {1, 2, 8}) {
    for (const Partition p : {Partition::one_thread, Partition::four_workers}) {
      const std::unique_ptr<DistanceSource> source = source_of(s, c.n);
      ASSERT_EQ(run_on_demand(*source, c.tol, 11, {}, threads, p).edges, one)
          << "on demand, " << threads << " threads";
    }
  }
  // Paths and stars have one tree whatever the seed.
  if (c.kind == Input::real_points) {
    EXPECT_NE(construct_seeded(c.n, d.data(), c.tol, 12, 1, Partition::one_thread), one);
  }
}

// Every point is a vertex, the Steiner ids left are exactly n, n+1, ..., and the edges form
// one tree.
TEST_P(ZonedRun, GivesATreeWithDenseSteinerIds) {
  const SideBySide c = GetParam();
  const Sample s = make_sample(c.kind, c.n, 8);
  const std::vector<double> d = dense_distances(s, c.n);
  const EdgeList edges = construct_seeded(c.n, d.data(), c.tol, 3, 4, Partition::one_thread);
  Graph tree;
  for (const auto& [e, length] : edges) {
    tree.add_edge(e.first, e.second);
    EXPECT_GE(length, 0.0);
  }
  const auto vertices = static_cast<std::int32_t>(tree.adjacency.size());
  ASSERT_EQ(edges.size() + 1, tree.adjacency.size());
  std::int32_t expected = 0;
  for (const auto& [v, neighbours] : tree.adjacency) EXPECT_EQ(v, expected++);
  std::vector<bool> seen(static_cast<std::size_t>(vertices), false);
  std::vector<std::int32_t> todo{0};
  seen[0] = true;
  std::int32_t reached = 1;
  while (!todo.empty()) {
    const std::int32_t v = todo.back();
    todo.pop_back();
    for (const std::int32_t u : tree.adjacency[v]) {
      if (!seen[static_cast<std::size_t>(u)]) {
        seen[static_cast<std::size_t>(u)] = true;
        ++reached;
        todo.push_back(u);
      }
    }
  }
  EXPECT_EQ(reached, vertices);
  EXPECT_GE(vertices, c.n);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ZonedRun,
                         ::testing::Values(SideBySide{Input::real_points, 3000, 1e-9},
                                           SideBySide{Input::integer_points, 2000, 1e-9},
                                           SideBySide{Input::integer_points, 2000, 0.3},
                                           SideBySide{Input::random_graph, 2000, 0.1},
                                           SideBySide{Input::grid_graph, 1500, 1.5},
                                           SideBySide{Input::path_graph, 1500, 0.1},
                                           SideBySide{Input::star_graph, 1500, 0.1}));

TEST(ZonedRun, SmallInputsGiveTheirSingleEdgeOrNothing) {
  const std::vector<double> two{2.5};
  EXPECT_EQ(construct_seeded(2, two.data(), 0.1, 1, 4, Partition::one_thread),
            (EdgeList{{{0, 1}, 2.5}}));
  EXPECT_TRUE(construct_seeded(1, nullptr, 0.1, 1, 4, Partition::one_thread).empty());
  const std::vector<double> three{1.0, 1.0, 1.0};
  EXPECT_EQ(construct_seeded(3, three.data(), 1e-9, 1, 4, Partition::one_thread).size(), 3u);
}

// An interruption on the calling thread stops the workers too; the call returns only once they
// are joined, with the interruption's error.
TEST(ZonedRun, AnInterruptionStopsEveryWorker) {
  const std::int32_t n = 3000;
  const Sample s = make_sample(Input::real_points, n, 2);
  const std::vector<double> d = dense_distances(s, n);
  for (const int threads : {1, 4}) {
    int calls = 0;
    const InterruptCheck stop = [&] {
      if (++calls == 40) throw std::runtime_error("stop");
    };
    EXPECT_THROW(construct_seeded(n, d.data(), 1e-9, 1, threads, Partition::one_thread, stop),
                 std::runtime_error);
    EXPECT_EQ(calls, 40);
  }
}

// Coordinates whose source fails on its `fail_at`-th distance (never for 0), from whichever
// thread asks.
class FailingSource : public DistanceSource {
 public:
  FailingSource(const Sample& s, std::int32_t n, std::uint64_t fail_at)
      : inner_(s.coordinates.data(), n, s.d, PointMetric::euclidean), fail_at_(fail_at) {}
  std::int32_t size() const override { return inner_.size(); }
  double distance(std::int32_t i, std::int32_t j) override {
    if (++calls_ == fail_at_) throw std::runtime_error("the source failed");
    return inner_.distance(i, j);
  }
  bool concurrent_reads() const override { return true; }
  std::uint64_t calls() const { return calls_; }

 private:
  CoordinateSource inner_;
  std::uint64_t fail_at_;
  std::atomic<std::uint64_t> calls_{0};
};

// The threads of this process, from the kernel's count.
int live_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A failure inside one zone, well after the pool has spread the zones over the threads,
// ends the run with that failure once every worker is joined.
TEST(ZonedRun, AFailingZoneStopsTheRunWithItsErrorAndLeavesNoThread) {
  const std::int32_t n = 4000;
  const Sample s = make_sample(Input::real_points, n, 4);
  FailingSource clean(s, n, 0);
  run_on_demand(clean, 1e-9, 1, {}, 4);
  const std::uint64_t total = clean.calls();
  const int before = live_threads();
  for (const std::uint64_t fail_at : {std::uint64_t{1}, total / 3, (2 * total) / 3}) {
    FailingSource source(s, n, fail_at);
    try {
      run_on_demand(source, 1e-9, 1, {}, 4);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the source failed");
    }
  }
  EXPECT_EQ(live_threads(), before);
}

}  // namespace
}  // namespace kelvaran
