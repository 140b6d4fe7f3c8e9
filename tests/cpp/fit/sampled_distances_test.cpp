/*
 * Checks two routines that fill an array with the distances of listed pairs, one by searching a
 * graph and one by asking a point source. The expected values come from calling distance() on a
 * source pair by pair, and the batch results must equal them exactly at more than one thread
 * count. The pair lists mix random pairs with a hub shared by many. The remaining tests cover the
 * error texts for bad pairs, a broken neighbour id and an interrupt that throws.
 */
#include "fit/sampled_distances.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "metric/distance_sources.hpp"

namespace kelvaran {
namespace {

// Compressed rows: the neighbours of v are targets[offsets[v]] up to but not including
// targets[offsets[v + 1]], so offsets has n + 1 entries. An undirected edge is stored from both
// ends.
struct Graph {
  std::int32_t n = 0;
  std::vector<std::int64_t> offsets;
  std::vector<std::int32_t> targets;
};

// A random undirected graph with `edges` edges and some isolated vertices at the end.
Graph random_graph(std::int32_t n, std::int32_t connected, std::size_t edges, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Ids from connected up are not drawn and stay isolated: with n = 600 and connected = 560, the
  // last 40.
  std::uniform_int_distribution<std::int32_t> pick(0, connected - 1);
  std::vector<std::vector<std::int32_t>> adj(static_cast<std::size_t>(n));
  for (std::size_t k = 0; k < edges; ++k) {
    const std::int32_t a = pick(rng), b = pick(rng);
    // Self-loops are dropped without a new draw, so the graph can end up with fewer edges than
    // asked for; repeated edges are kept.
    if (a == b) continue;
    adj[static_cast<std::size_t>(a)].push_back(b);
    adj[static_cast<std::size_t>(b)].push_back(a);
  }
  Graph g;
  g.n = n;
  g.offsets.push_back(0);
  for (const auto& row : adj) {
    g.targets.insert(g.targets.end(), row.begin(), row.end());
    g.offsets.push_back(static_cast<std::int64_t>(g.targets.size()));
  }
  return g;
}

struct Pairs {
  std::vector<std::int64_t> i, j;
};

// Returns count random pairs plus 39 hub pairs, so a count of 3000 gives 3039. The redraw on equal
// ends needs n of at least 2 to finish, and the hub pairs need n of at least 40.
Pairs random_pairs(std::int32_t n, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int64_t> pick(0, n - 1);
  Pairs p;
  while (p.i.size() < count) {
    const std::int64_t a = pick(rng), b = pick(rng);
    if (a == b) continue;
    p.i.push_back(a);
    p.j.push_back(b);
  }
  // a hub that many pairs share, as landmarks make
  for (std::int64_t k = 1; k < 40; ++k) {
    p.i.push_back(k);
    p.j.push_back(0);
  }
  return p;
}

TEST(SampledDistances, GraphSearchesGiveTheHopCounts) {
  const Graph g = random_graph(600, 560, 900, 4);  // sparse: several components
  const Pairs p = random_pairs(600, 3000, 5);
  GraphSource source(g.n, g.offsets.data(), g.targets.data(), g.targets.size());
  std::vector<double> expected(p.i.size());
  for (std::size_t k = 0; k < p.i.size(); ++k) {
    expected[k] =
        source.distance(static_cast<std::int32_t>(p.i[k]), static_cast<std::int32_t>(p.j[k]));
  }
  std::size_t unreachable = 0;
  for (double x : expected) unreachable += std::isinf(x) ? 1 : 0;
  // Without an unreachable pair the infinite case would go unchecked. Infinity equals itself, so
  // the exact comparison below still works.
  ASSERT_GT(unreachable, 0u);
  for (const int threads : {1, 3}) {
    // No distance is negative, so an entry that was not written shows up as -1.
    std::vector<double> out(p.i.size(), -1.0);
    graph_pair_distances_by_search(g.n, g.offsets.data(), g.targets.data(), g.targets.size(),
                                   p.i.data(), p.j.data(), p.i.size(), out.data(), threads);
    EXPECT_EQ(out, expected);
  }
}

TEST(SampledDistances, CoordinatesOnAnyThreadCount) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(300 * 4);
  for (double& v : x) v = u(rng);
  const Pairs p = random_pairs(300, 2000, 7);
  for (const PointMetric m : {PointMetric::euclidean, PointMetric::cosine}) {
    CoordinateSource source(x.data(), 300, 4, m);
    std::vector<double> expected(p.i.size());
    for (std::size_t k = 0; k < p.i.size(); ++k) {
      expected[k] =
          source.distance(static_cast<std::int32_t>(p.i[k]), static_cast<std::int32_t>(p.j[k]));
    }
    for (const int threads : {1, 4}) {
      std::vector<double> out(p.i.size(), -1.0);
      source_pair_distances(source, true, p.i.data(), p.j.data(), p.i.size(), out.data(), threads);
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(SampledDistances, Refusals) {
  const Graph g = random_graph(10, 10, 20, 1);
  std::vector<double> x(10 * 2, 1.0);
  CoordinateSource source(x.data(), 10, 2, PointMetric::euclidean);
  const struct {
    std::int64_t i, j;
    const char* text;
  } bad[] = {{-1, 2, "pair 1: point -1 is out of range for 10 points"},
             {0, 10, "pair 1: point 10 is out of range for 10 points"},
             {4, 4, "pair 1 joins point 4 to itself"}};
  for (const auto& b : bad) {
    // Pair 0 is valid, so the message must name the index of the bad pair, 1.
    const std::vector<std::int64_t> i = {0, b.i}, j = {1, b.j};
    std::vector<double> out(2);
    EXPECT_THAT([&] { source_pair_distances(source, true, i.data(), j.data(), 2, out.data(), 2); },
                testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(b.text)));
    EXPECT_THAT(
        [&] {
          graph_pair_distances_by_search(g.n, g.offsets.data(), g.targets.data(), g.targets.size(),
                                         i.data(), j.data(), 2, out.data(), 2);
        },
        testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(b.text)));
  }
  std::vector<std::int32_t> broken = g.targets;
  // The graph has 10 vertices, so neighbour 99 is out of range although the pair itself is valid.
  broken[0] = 99;
  const std::vector<std::int64_t> i = {0}, j = {1};
  std::vector<double> out(1);
  EXPECT_THROW(graph_pair_distances_by_search(g.n, g.offsets.data(), broken.data(), broken.size(),
                                              i.data(), j.data(), 1, out.data(), 1),
               std::invalid_argument);
}

TEST(SampledDistances, AnInterruptStopsTheSearches) {
  const Graph g = random_graph(2000, 2000, 6000, 3);
  const Pairs p = random_pairs(2000, 5000, 3);
  std::vector<double> out(p.i.size());
  // On several threads the calling thread, which alone checks, may run few groups: only the
  // check before the searches is sure to come.
  for (const auto& [threads, stop_at] : {std::pair{1, 5}, std::pair{4, 1}}) {
    int calls = 0;
    // stop_at is a structured binding, which a C++17 lambda may not capture by name, hence the
    // copy under the same name.
    const InterruptCheck check = [&, stop_at = stop_at] {
      if (++calls == stop_at) throw std::runtime_error("stop");
    };
    EXPECT_THROW(graph_pair_distances_by_search(g.n, g.offsets.data(), g.targets.data(),
                                                g.targets.size(), p.i.data(), p.j.data(),
                                                p.i.size(), out.data(), threads, check),
                 std::runtime_error);
    // The check must not be called again after it has thrown.
    EXPECT_EQ(calls, stop_at);
  }
}

}  // namespace
}  // namespace kelvaran
