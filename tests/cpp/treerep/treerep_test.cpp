/*
 * Checks run_treerep and treerep by measuring the trees they return. Input is either an exact tree
 * metric, where the result must reproduce each distance, or random plane points, where only the
 * shape is checked: key order, vertex range, edge count and connection. Both use point_distances
 * to turn the edge map back into path lengths. The other tests fix the results for tiny inputs and
 * the errors for bad sizes.
 */
#include "treerep/treerep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kelvaran {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Path lengths from every point over the tree, by an explicit-stack walk.
std::vector<std::vector<double>> point_distances(const EdgeWeightMap& edges, int n) {
  std::map<int, std::vector<std::pair<int, double>>> adj;
  for (const auto& [key, len] : edges) {
    adj[key.first].push_back({key.second, len});
    adj[key.second].push_back({key.first, len});
  }
  // A point the walk never reaches keeps -1, which the last test reads as "not connected".
  std::vector<std::vector<double>> out(n, std::vector<double>(n, -1));
  for (int s = 0; s < n; ++s) {
    std::map<int, double> seen{{s, 0.0}};
    std::vector<int> stack{s};
    while (!stack.empty()) {
      const int u = stack.back();
      stack.pop_back();
      for (const auto& [v, len] : adj[u]) {
        if (seen.count(v) == 0) {
          seen[v] = seen[u] + len;
          stack.push_back(v);
        }
      }
    }
    // Vertices numbered n and up are walked through, so their edges count in the lengths, but they
    // get no column.
    for (const auto& [v, d] : seen)
      if (v < n) out[s][v] = d;
  }
  return out;
}

TEST(RunTreerep, RecoversRandomTreeMetrics) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    const int n = 300;
    std::vector<std::vector<double>> d(n, std::vector<double>(n, 0.0));
    std::uniform_real_distribution<double> length(1.0, 2.0);
    for (int v = 1; v < n; ++v) {
      const int parent = std::uniform_int_distribution<int>(0, v - 1)(rng);
      const double l = length(rng);
      // Point v hangs off parent, so its path to an earlier u runs through parent: with
      // d[parent][u] = 3 and l = 1.5, d[v][u] is 4.5.
      for (int u = 0; u < v; ++u) d[v][u] = d[u][v] = d[parent][u] + l;
      d[v][parent] = d[parent][v] = l;
    }
    CondensedMatrix m(n);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) m.at(i, j) = d[i][j];
    const EdgeWeightMap tree = run_treerep(m, 0.1);
    EXPECT_EQ(tree.size(), static_cast<std::size_t>(n - 1)) << "all points, no Steiner vertex";
    const auto dt = point_distances(tree, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) ASSERT_NEAR(dt[i][j], d[i][j], 1e-9) << i << ", " << j;
  }
}

TEST(RunTreerep, FewerThanThreePoints) {
  const double negative = -2.0;
  EXPECT_EQ(run_treerep(CondensedMatrix(2, &negative), 0.1), (EdgeWeightMap{{{0, 1}, 0.0}}));
  EXPECT_TRUE(run_treerep(CondensedMatrix(1), 0.1).empty());
  EXPECT_TRUE(run_treerep(CondensedMatrix(0), 0.1).empty());
  const double not_a_number = std::nan("");
  // NaN equals nothing, itself included, so comparing whole maps as above would fail even on the
  // right result.
  EXPECT_TRUE(std::isnan(run_treerep(CondensedMatrix(2, &not_a_number), 0.1).at({0, 1})));
}

TEST(Treerep, ValidatesNAndCount) {
  const std::vector<double> three(3, 1.0);
  // N = 3 needs 3 * 2 / 2 = 3 values. For {4, 3} the count exceeds the buffer, so the refusal has
  // to come before any read.
  for (const auto& [count, n] : std::vector<std::pair<std::size_t, int>>{
           {3, 1}, {3, 0}, {3, -1}, {4, 3}, {2, 3}, {3, 2147483647}, {0, 2}}) {
    EXPECT_THAT([&] { treerep(three.data(), count, n, 0.1); },
                ThrowsMessage<std::invalid_argument>(StrEq("array must be size N*(N-1)/2")))
        << count << " values, N = " << n;
  }
}

TEST(Treerep, WorkingMatrixLimitFailsBeforeAllocating) {
  const int n = 16385;
  // The count fits N, 16385 * 16384 / 2 = 134225920, so the count check passes and the limit is
  // what throws.
  const std::size_t count = static_cast<std::size_t>(n) * (n - 1) / 2;
  // The buffer is never read: the size error comes before any copy.
  const double* unread = reinterpret_cast<const double*>(alignof(double));
  EXPECT_THAT([&] { treerep(unread, count, n, 0.1); },
              ThrowsMessage<std::length_error>(StrEq("vector too long")));
}

TEST(Treerep, KeysAreOrderedEdgesOfATree) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int n = 60;
  std::vector<double> pts(2 * n);
  for (auto& p : pts) p = u(rng);
  std::vector<double> cond;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      cond.push_back(std::hypot(pts[2 * i] - pts[2 * j], pts[2 * i + 1] - pts[2 * j + 1]));
  const EdgeWeightMap tree = treerep(cond.data(), cond.size(), n, 0.01);
  std::set<int> vertices;
  for (const auto& [key, len] : tree) {
    EXPECT_LT(key.first, key.second);
    EXPECT_LT(key.second, 2 * n);
    EXPECT_GE(len, 0.0);
    vertices.insert(key.first);
    vertices.insert(key.second);
  }
  // This count also fits a cycle beside a separate piece, so the reachability check below is
  // needed too.
  EXPECT_EQ(tree.size() + 1, vertices.size());
  for (int p = 0; p < n; ++p) EXPECT_EQ(vertices.count(p), 1u) << "point " << p << " missing";
  const auto dt = point_distances(tree, n);
  for (int p = 0; p < n; ++p) EXPECT_GE(dt[0][p], 0.0) << "point " << p << " not connected";
}

}  // namespace
}  // namespace kelvaran
