/*
 * Checks neighbour_joining against a plain cubic implementation and against distances taken from
 * known trees, which the joined tree has to reproduce. Inputs are flat distance vectors in the
 * order given by cell; generators make them from noisy trees, uniform noise or fixed shapes, and
 * run passes them to the library. Results are compared by splits and path lengths instead of edge
 * lists, because ties may be joined in another order. The remaining tests fix the exact output for
 * small inputs and differing thread counts, the wording of refusals, and the effect of an
 * interruption.
 */
#include "nj/neighbour_joining.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/weighted_tree.hpp"
#include "metric/tree_distances.hpp"

namespace kelvaran {
namespace {

using Condensed = std::vector<double>;

// Position of a pair in the upper triangle stored row by row; the order of i and j does not
// matter. For n = 4, (1, 3) gives 4 + 3 - 2 * 3 / 2 = 4. The two must differ, as the diagonal has
// no cell.
std::size_t cell(std::size_t i, std::size_t j, std::size_t n) {
  if (i > j) std::swap(i, j);
  return i * n + j - (i + 1) * (i + 2) / 2;
}

// Exhaustive classic neighbour joining, O(n^3), with the conventions the fast one documents:
// the least Q, ties to the lowest slot pair, the joined node in the lower slot, clamped
// lengths, row sums recomputed at every step.
JoinedTree literal_nj(std::int32_t n, const Condensed& c) {
  const auto N = static_cast<std::size_t>(n);
  std::vector<std::vector<double>> d(N, std::vector<double>(N, 0.0));
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) d[i][j] = d[j][i] = c[cell(i, j, N)];
  }
  // Slots are rows of d, while vertex[i] is the tree vertex that slot i stands for at the moment.
  // The two part ways after the first join.
  std::vector<std::int64_t> vertex(N);
  std::vector<char> active(N, 1);
  for (std::size_t i = 0; i < N; ++i) vertex[i] = static_cast<std::int64_t>(i);
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, double>> edges;
  // Joined vertices are numbered from n upwards in the order they are made.
  std::int64_t next = n;
  for (std::size_t live = N; live > 2; --live) {
    // Summing afresh at each step costs quadratic time but leaves no rounding drift from updated
    // sums.
    std::vector<double> r(N, 0.0);
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t k = 0; k < N; ++k) {
        if (active[i] && active[k] && k != i) r[i] += d[i][k];
      }
    }
    double best = std::numeric_limits<double>::infinity();
    std::size_t a = 0, b = 0;
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = i + 1; j < N; ++j) {
        if (!active[i] || !active[j]) continue;
        const double q = static_cast<double>(live - 2) * d[i][j] - r[i] - r[j];
        // The strict comparison keeps the first pair met in row order, which is the lowest slot
        // pair in a tie. For three points at distances 3, 4 and 5 the row sums are 7, 8 and 9,
        // every pair has Q = -12, and slots 0 and 1 are joined.
        if (q < best) {
          best = q;
          a = i;
          b = j;
        }
      }
    }
    const double pair = std::max(0.0, d[a][b]);
    // Clamping to [0, pair] and giving b the rest keeps both lengths non-negative with their sum
    // equal to pair. With pair 0.1, four live slots and row sums 20.1 and 2.1, the raw length is
    // 0.05 + 18 / 4 = 4.55; it is cut to 0.1 and b gets 0.
    const double la =
        std::clamp(0.5 * pair + (r[a] - r[b]) / (2.0 * static_cast<double>(live - 2)), 0.0, pair);
    const double lb = pair - la;
    edges.push_back({{vertex[a], next}, la});
    edges.push_back({{vertex[b], next}, lb});
    for (std::size_t k = 0; k < N; ++k) {
      // The reduction subtracts the raw d[a][b], not the clamped pair. Slots a and b are skipped,
      // so d[a][b] keeps its value throughout the loop.
      if (active[k] && k != a && k != b) d[a][k] = d[k][a] = 0.5 * (d[a][k] + d[b][k] - d[a][b]);
    }
    // Slot b retires and slot a now stands for the new vertex. The edges above had to be recorded
    // first, while vertex[a] still named the old one.
    active[b] = 0;
    vertex[a] = next++;
  }
  // Two slots are left provided n was at least 2; the tests here call this with 4 points or more.
  std::vector<std::size_t> last;
  for (std::size_t i = 0; i < N; ++i) {
    if (active[i]) last.push_back(i);
  }
  // In a join edge the new vertex has the larger number, so it comes second already. This last
  // edge can link two vertices in either order and needs the min and max to follow the same rule
  // before sorting.
  edges.push_back(
      {{std::min(vertex[last[0]], vertex[last[1]]), std::max(vertex[last[0]], vertex[last[1]])},
       std::max(0.0, d[last[0]][last[1]])});
  std::sort(edges.begin(), edges.end());
  JoinedTree t;
  for (const auto& [e, w] : edges) {
    t.pairs.push_back(e.first);
    t.pairs.push_back(e.second);
    t.lengths.push_back(w);
  }
  return t;
}

// Turns the flat pair list, where edge k has its ends at 2k and 2k + 1, into a WeightedTree and
// reads off the point distances. The result has the layout of the input metric, so the two can be
// compared cell by cell.
Condensed path_lengths(std::int32_t n, const JoinedTree& t) {
  std::vector<std::int64_t> u, v;
  for (std::size_t k = 0; k < t.lengths.size(); ++k) {
    u.push_back(t.pairs[2 * k]);
    v.push_back(t.pairs[2 * k + 1]);
  }
  const WeightedTree tree = make_weighted_tree(n, u.data(), v.data(), t.lengths.data(), u.size());
  Condensed out(static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2);
  tree_point_distances(tree, out.data(), 1);
  return out;
}

JoinedTree run(std::int32_t n, const Condensed& c, int threads = 1) {
  NeighbourJoiningOptions options;
  options.n_threads = threads;
  return neighbour_joining(n, c.data(), c.size(), options);
}

// A tree metric: the path lengths between chosen vertices of the tree given by parent[v] < v
// (vertex 0 the root) and the length of the edge to the parent.
Condensed tree_metric(const std::vector<std::int32_t>& parent, const std::vector<double>& length,
                      const std::vector<std::int32_t>& points) {
  const std::size_t V = parent.size();
  std::vector<double> depth(V, 0.0);
  std::vector<std::int32_t> level(V, 0);
  // One forward pass is enough because a parent has a smaller index than its child, so its depth
  // and level are already final.
  for (std::size_t v = 1; v < V; ++v) {
    depth[v] = depth[static_cast<std::size_t>(parent[v])] + length[v];
    level[v] = level[static_cast<std::size_t>(parent[v])] + 1;
  }
  const std::size_t n = points.size();
  Condensed c(n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      std::int32_t x = points[i], y = points[j];
      // The vertex on the deeper level climbs, and x climbs when the levels are equal, until both
      // meet at the lowest common ancestor. Comparing levels and not depths keeps this right when
      // edges have zero length.
      while (x != y) {
        if (level[static_cast<std::size_t>(x)] >= level[static_cast<std::size_t>(y)]) {
          x = parent[static_cast<std::size_t>(x)];
        } else {
          y = parent[static_cast<std::size_t>(y)];
        }
      }
      const auto p = static_cast<std::size_t>(points[i]);
      const auto q = static_cast<std::size_t>(points[j]);
      // Both depths include the stretch from the root to the meeting vertex, so it is taken off
      // twice. Two leaves of a unit star that meet at the centre give 1 + 1 - 0 = 2.
      c[cell(i, j, n)] = depth[p] + depth[q] - 2 * depth[static_cast<std::size_t>(x)];
    }
  }
  return c;
}

// A leaf here is a vertex without children. The root of a path, though it has just one neighbour,
// is therefore not returned. The loop starts at 1 because parent[0] is -1 and cannot be an index.
std::vector<std::int32_t> leaves_of(const std::vector<std::int32_t>& parent) {
  std::vector<char> inner(parent.size(), 0);
  for (std::size_t v = 1; v < parent.size(); ++v) inner[static_cast<std::size_t>(parent[v])] = 1;
  std::vector<std::int32_t> leaves;
  for (std::size_t v = 0; v < parent.size(); ++v) {
    if (!inner[v]) leaves.push_back(static_cast<std::int32_t>(v));
  }
  return leaves;
}

std::vector<std::int32_t> all_vertices(std::size_t V) {
  std::vector<std::int32_t> all(V);
  for (std::size_t v = 0; v < V; ++v) all[v] = static_cast<std::int32_t>(v);
  return all;
}

// Splitting a leaf replaces it with two children, a net gain of one, so n leaves take n - 1 splits
// and 2n - 1 vertices. Equal seeds give equal metrics, as all draws come from one generator in a
// fixed order.
Condensed noisy_tree(std::int32_t n, std::uint32_t seed, double sigma) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> len(1.0, 2.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  // a random binary tree: each new pair of leaves splits a random current leaf
  std::vector<std::int32_t> parent{-1};
  std::vector<double> length{0.0};
  std::vector<std::int32_t> leaves{0};
  while (static_cast<std::int32_t>(leaves.size()) < n) {
    std::uniform_int_distribution<std::size_t> pick(0, leaves.size() - 1);
    const std::size_t k = pick(rng);
    const std::int32_t at = leaves[k];
    for (int c = 0; c < 2; ++c) {
      parent.push_back(at);
      length.push_back(len(rng));
    }
    // The first child takes over the slot of the split leaf and the second is appended, so the
    // list holds current leaves only.
    leaves[k] = static_cast<std::int32_t>(parent.size()) - 2;
    leaves.push_back(static_cast<std::int32_t>(parent.size()) - 1);
  }
  Condensed c = tree_metric(parent, length, leaves);
  // The noise is relative to the distance. With sigma 0.5, a draw below -2 would make the factor
  // negative, so results are floored at 0.001 to stay positive.
  for (double& x : c) x = std::max(1e-3, x * (1.0 + sigma * noise(rng)));
  return c;
}

// With values from 1 up to 2, the sum of two distances is at least 2, so the triangle inequality
// holds for every triple although no tree lies behind the numbers.
Condensed uniform_metric(std::int32_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(1.0, 2.0);
  Condensed c(static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2);
  for (double& x : c) x = u(rng);
  return c;
}

// The splits of a tree's edges: for each edge, the points on the side without point 0.
std::set<std::vector<std::int32_t>> splits(std::int32_t n, const JoinedTree& t) {
  // The vertex count is not stored in JoinedTree, so it is taken as one more than the largest id
  // used, and at least n.
  std::int64_t vertices = n;
  for (const std::int64_t v : t.pairs) vertices = std::max(vertices, v + 1);
  std::vector<std::vector<std::int64_t>> next(static_cast<std::size_t>(vertices));
  for (std::size_t k = 0; k < t.lengths.size(); ++k) {
    next[static_cast<std::size_t>(t.pairs[2 * k])].push_back(t.pairs[2 * k + 1]);
    next[static_cast<std::size_t>(t.pairs[2 * k + 1])].push_back(t.pairs[2 * k]);
  }
  std::set<std::vector<std::int32_t>> out;
  // For each edge a search starts at point 0 and may not cross that edge; the points it misses are
  // the far side. A star with centre 3 over points 0, 1 and 2 gives {1, 2}, {1} and {2}.
  for (std::size_t k = 0; k < t.lengths.size(); ++k) {
    std::vector<char> seen(static_cast<std::size_t>(vertices), 0);
    const std::int64_t cut_from = t.pairs[2 * k], cut_to = t.pairs[2 * k + 1];
    std::vector<std::int64_t> stack{0};
    seen[0] = 1;
    while (!stack.empty()) {
      const std::int64_t x = stack.back();
      stack.pop_back();
      for (const std::int64_t y : next[static_cast<std::size_t>(x)]) {
        // The edge is in both neighbour lists, so it has to be blocked in both directions.
        if ((x == cut_from && y == cut_to) || (x == cut_to && y == cut_from)) continue;
        if (!seen[static_cast<std::size_t>(y)]) {
          seen[static_cast<std::size_t>(y)] = 1;
          stack.push_back(y);
        }
      }
    }
    std::vector<std::int32_t> side;
    for (std::int32_t p = 0; p < n; ++p) {
      if (!seen[static_cast<std::size_t>(p)]) side.push_back(p);
    }
    // Points are collected in ascending order and the results kept in a set, so neither edge order
    // nor the numbering of joined vertices affects a comparison.
    out.insert(side);
  }
  return out;
}

// Same topology and the same path lengths (the join order within a tie may differ).
void expect_same_tree(std::int32_t n, const JoinedTree& got, const JoinedTree& want) {
  ASSERT_EQ(got.lengths.size(), want.lengths.size());
  EXPECT_EQ(splits(n, got), splits(n, want));
  const Condensed dg = path_lengths(n, got), dw = path_lengths(n, want);
  for (std::size_t k = 0; k < dw.size(); ++k) {
    ASSERT_NEAR(dg[k], dw[k], 1e-9 * std::max(1.0, dw[k])) << "pair " << k;
  }
}

// Compares with the input metric itself, so it suits only distances that come from a tree. The
// check for negative edges is reached only if every path length matched.
void expect_reproduces(std::int32_t n, const Condensed& metric, const JoinedTree& t) {
  const Condensed d = path_lengths(n, t);
  for (std::size_t k = 0; k < d.size(); ++k) {
    ASSERT_NEAR(d[k], metric[k], 1e-9 * std::max(1.0, metric[k])) << "pair " << k;
  }
  for (const double w : t.lengths) EXPECT_GE(w, 0.0);
}

// The tree of the exhaustive search on inputs where the lists hold far fewer partners than
// there are nodes. Noisy tree metrics, the data neighbour joining is for; on structureless
// uniform distances of 200 points or more the lists do miss joins.
struct RandomCase {
  const char* name;
  std::int32_t n;
  std::uint32_t seed;
  double sigma;  // < 0: uniform random distances in [1, 2]
};

class MatchesExhaustive : public ::testing::TestWithParam<RandomCase> {};

TEST_P(MatchesExhaustive, SameJoinsAndLengths) {
  const RandomCase& p = GetParam();
  // A negative sigma selects the uniform generator, and the value is not used otherwise.
  const Condensed c = p.sigma < 0 ? uniform_metric(p.n, p.seed) : noisy_tree(p.n, p.seed, p.sigma);
  expect_same_tree(p.n, run(p.n, c), literal_nj(p.n, c));
}

// The uniform cases stop at 100 points, below the size where missed joins are expected. The last
// argument turns the case name into the test name, which googletest requires to be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    RandomMetrics, MatchesExhaustive,
    ::testing::Values(RandomCase{"noisy5", 5, 1, 0.1}, RandomCase{"noisy40", 40, 2, 0.1},
                      RandomCase{"noisy150", 150, 3, 0.1}, RandomCase{"noisy300", 300, 4, 0.2},
                      RandomCase{"very_noisy120", 120, 5, 0.5}, RandomCase{"uniform30", 30, 6, -1},
                      RandomCase{"uniform100", 100, 7, -1}, RandomCase{"noisy600", 600, 12, 0.3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NeighbourJoining, MatchesExhaustiveOnManySmallInputs) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    // Seeds 0 to 28 give sizes 4 to 32, and 29 to 39 repeat sizes 4 to 14. As 29 is odd, the
    // repeated sizes get the other kind of metric.
    const std::int32_t n = 4 + static_cast<std::int32_t>(seed % 29);
    const Condensed c = seed % 2 ? uniform_metric(n, seed) : noisy_tree(n, seed, 0.3);
    // Adds the seed to failure messages, which would otherwise not tell the rounds of the loop
    // apart.
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_same_tree(n, run(n, c), literal_nj(n, c));
  }
}

// Tree metrics full of ties and zero lengths come back exactly.
struct ShapeCase {
  const char* name;
  // parent[v] must be smaller than v, with -1 for the root at 0, since tree_metric fills its
  // depths in one forward pass.
  std::vector<std::int32_t> parent;
  // length[v] belongs to the edge from v to its parent; entry 0 has no edge and is not read.
  std::vector<double> length;
  bool every_vertex;  // points on internal vertices too, else on the leaves only
};

std::vector<ShapeCase> shapes() {
  std::vector<ShapeCase> cases;
  auto unit = [](std::size_t V) {
    std::vector<double> l(V, 1.0);
    l[0] = 0.0;
    return l;
  };
  {  // star: 60 leaves on one centre
    std::vector<std::int32_t> p(61, 0);
    p[0] = -1;
    cases.push_back({"star", p, unit(61), false});
    cases.push_back({"star_with_centre", p, unit(61), true});
  }
  {  // caterpillar: a spine of 40 with one leaf on each spine vertex
    // Vertices 0 to 39 are the spine and 40 + s is the leaf on spine vertex s. Each spine vertex
    // has a child, so the leaf case has 40 points and the other 80.
    std::vector<std::int32_t> p{-1};
    for (std::int32_t s = 1; s < 40; ++s) p.push_back(s - 1);
    for (std::int32_t s = 0; s < 40; ++s) p.push_back(s);
    cases.push_back({"caterpillar", p, unit(p.size()), false});
    cases.push_back({"caterpillar_every_vertex", p, unit(p.size()), true});
  }
  {  // path of 50: every point on a vertex of degree 2 but the ends
    std::vector<std::int32_t> p{-1};
    for (std::int32_t s = 1; s < 50; ++s) p.push_back(s - 1);
    cases.push_back({"path", p, unit(p.size()), true});
  }
  {  // balanced binary of depth 6
    // Heap numbering: the children of v are 2v + 1 and 2v + 2, so 127 vertices fill seven levels
    // and the last 64 are leaves.
    std::vector<std::int32_t> p{-1};
    for (std::int32_t v = 1; v < 127; ++v) p.push_back((v - 1) / 2);
    cases.push_back({"balanced", p, unit(p.size()), false});
    cases.push_back({"balanced_every_vertex", p, unit(p.size()), true});
  }
  {  // random recursive tree of 150 vertices, unit lengths, and one with lengths in {0, 1, 2}
    std::mt19937 rng(11);
    std::vector<std::int32_t> p{-1};
    std::vector<double> l{0.0};
    for (std::int32_t v = 1; v < 150; ++v) {
      p.push_back(std::uniform_int_distribution<std::int32_t>(0, v - 1)(rng));
      // A length of 0 puts two different points at distance 0, which the joining has to accept and
      // reproduce.
      l.push_back(static_cast<double>(std::uniform_int_distribution<int>(0, 2)(rng)));
    }
    cases.push_back({"random_unit_every_vertex", p, unit(p.size()), true});
    cases.push_back({"random_unit_leaves", p, unit(p.size()), false});
    cases.push_back({"random_zero_one_two_every_vertex", p, l, true});
  }
  {  // random recursive tree with lengths U[1, 2], points on every vertex
    std::mt19937 rng(12);
    std::vector<std::int32_t> p{-1};
    std::vector<double> l{0.0};
    for (std::int32_t v = 1; v < 400; ++v) {
      p.push_back(std::uniform_int_distribution<std::int32_t>(0, v - 1)(rng));
      l.push_back(std::uniform_real_distribution<double>(1.0, 2.0)(rng));
    }
    cases.push_back({"random_real_every_vertex", p, l, true});
  }
  return cases;
}

class TreeMetrics : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(TreeMetrics, PathLengthsReproduced) {
  const ShapeCase& s = GetParam();
  const std::vector<std::int32_t> points =
      s.every_vertex ? all_vertices(s.parent.size()) : leaves_of(s.parent);
  const Condensed c = tree_metric(s.parent, s.length, points);
  const auto n = static_cast<std::int32_t>(points.size());
  const JoinedTree t = run(n, c, 3);
  // The result has 2n - 3 edges even if the source tree had fewer. The path of 50 points has 49
  // edges but comes back with 97, the 48 extra ones having no length beyond rounding.
  EXPECT_EQ(t.lengths.size(), static_cast<std::size_t>(2 * n - 3));
  expect_reproduces(n, c, t);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TreeMetrics, ::testing::ValuesIn(shapes()),
                         [](const auto& info) { return std::string(info.param.name); });

// Lengths are compared for exact equality, not within a tolerance, so the order of floating-point
// operations must not depend on how the threads share the work.
TEST(NeighbourJoining, SameTreeForAnyThreadCount) {
  const std::int32_t n = 700;
  const Condensed c = noisy_tree(n, 21, 0.1);
  const JoinedTree one = run(n, c, 1);
  for (const int threads : {2, 5, 16}) {
    const JoinedTree many = run(n, c, threads);
    EXPECT_EQ(many.pairs, one.pairs) << threads << " threads";
    EXPECT_EQ(many.lengths, one.lengths) << threads << " threads";
  }
}

TEST(NeighbourJoining, SmallestInputs) {
  // A single point has no distances and yields no edges; two points yield one edge and no new
  // vertex.
  EXPECT_TRUE(run(1, {}).pairs.empty());
  const JoinedTree two = run(2, {2.5});
  EXPECT_EQ(two.pairs, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(two.lengths, (std::vector<double>{2.5}));
  const Condensed three{3.0, 4.0, 5.0};  // lengths 1, 2, 3 from the centre
  const JoinedTree t = run(3, three);
  // The centre takes the first free number, 3, and the edges are listed in order of their ends.
  // This pins the output format as well as the tree.
  EXPECT_EQ(t.pairs, (std::vector<std::int64_t>{0, 3, 1, 3, 2, 3}));
  expect_reproduces(3, three, t);
}

TEST(NeighbourJoining, NegativeBranchClampsAtZeroKeepingThePairDistance) {
  // d(0, 1) is tiny while point 0 is far from everything else, so the raw length of 1 is < 0.
  const Condensed c{0.1, 10.0, 10.0, 1.0, 1.0, 1.0};
  const JoinedTree t = run(4, c);
  for (const double w : t.lengths) EXPECT_GE(w, 0.0);
  const Condensed d = path_lengths(4, t);
  // Raising the negative length to 0 alone would leave the other at 4.55, far over the distance;
  // cutting that to 0.1 as well keeps the path between points 0 and 1 right.
  EXPECT_NEAR(d[0], 0.1, 1e-12);
  expect_same_tree(4, t, literal_nj(4, c));
}

struct BadInput {
  const char* name;
  std::int32_t n;
  Condensed metric;
  int threads;
  // Compared as a whole, so any change in the wording of a refusal has to be made here too.
  std::string message;
};

class Refusals : public ::testing::TestWithParam<BadInput> {};

TEST_P(Refusals, ClearMessage) {
  const BadInput& b = GetParam();
  NeighbourJoiningOptions options;
  options.n_threads = b.threads;
  EXPECT_THAT([&] { neighbour_joining(b.n, b.metric.data(), b.metric.size(), options); },
              ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(b.message)));
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Bad values are reported by point pair: cell 4 of four points is d(1, 3). In first_of_several
// cells 2 and 4 are both bad, and the lower one, d(0, 3), must be named although three threads are
// allowed.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Refusals,
    ::testing::Values(
        BadInput{"no_points", 0, {}, 1, "neighbour joining needs at least 1 point, not 0"},
        BadInput{"negative_n", -3, {}, 1, "neighbour joining needs at least 1 point, not -3"},
        BadInput{"too_few", 4, {1, 2, 3}, 1, "the metric holds 3 distances, but 4 points need 6"},
        BadInput{"too_many", 2, {1, 2}, 1, "the metric holds 2 distances, but 2 points need 1"},
        BadInput{"nan",
                 4,
                 {1, 1, 1, 1, nan, 1},
                 2,
                 "distances must be finite and non-negative; d(1, 3) is nan"},
        BadInput{"negative",
                 3,
                 {1, -2, 1},
                 1,
                 "distances must be finite and non-negative; d(0, 2) is -2"},
        BadInput{"infinite",
                 3,
                 {1, 1, inf},
                 1,
                 "distances must be finite and non-negative; d(1, 2) is inf"},
        BadInput{"first_of_several",
                 4,
                 {1, 1, -1, 1, nan, 1},
                 3,
                 "distances must be finite and non-negative; d(0, 3) is -1"},
        BadInput{"threads", 3, {1, 1, 1}, 0, "n_threads must be at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NeighbourJoining, RefusesBeyondTheMemoryLimitBeforeAllocating) {
  const Condensed c = uniform_metric(100, 1);
  NeighbourJoiningOptions options;
  options.memory_limit = 50000;  // the 100 x 100 matrix alone takes 80,000 bytes
  EXPECT_THAT([&] { neighbour_joining(100, c.data(), c.size(), options); },
              ::testing::ThrowsMessage<std::invalid_argument>(
                  ::testing::HasSubstr("neighbour joining of 100 points needs ")));
  // The limit is 50000 / 2^30 = 4.66e-05 GiB. The message is matched at its start and end only,
  // which leaves the required amount between them free to change.
  EXPECT_THAT([&] { neighbour_joining(100, c.data(), c.size(), options); },
              ::testing::ThrowsMessage<std::invalid_argument>(::testing::EndsWith(
                  "GiB of working memory, more than the 4.66e-05 GiB available")));
}

TEST(NeighbourJoining, RefusesSizesBeyondAddressableMemory) {
  // The count check passes for this n, so the size arithmetic is what refuses.
  const std::int32_t n = std::numeric_limits<std::int32_t>::max();
  // The cast comes first so that the product, about 4.6e18, is formed in 64 bits. At 8 bytes an
  // entry, a square matrix of this size would exceed what 64 bits can count.
  const std::uint64_t pairs = static_cast<std::uint64_t>(n) * (n - 1) / 2;
  const double one = 1.0;
  // The pointer leads to a single double, so the refusal has to come before any distance past the
  // first is read.
  EXPECT_THAT([&] { neighbour_joining(n, &one, pairs); },
              ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(
                  "neighbour joining of 2147483647 points needs more memory than can be "
                  "addressed")));
}

TEST(NeighbourJoining, InterruptStopsTheRun) {
  const std::int32_t n = 300;
  const Condensed c = noisy_tree(n, 3, 0.1);
  for (const int threads : {1, 4}) {
    int calls = 0;
    NeighbourJoiningOptions options;
    options.n_threads = threads;
    options.interrupt = [&calls] {
      // The run has to check at least 50 times over 300 points, or nothing is thrown. The count
      // must then stay at 50, so no check follows the one that threw.
      if (++calls == 50) throw std::runtime_error("stop");
    };
    EXPECT_THROW(neighbour_joining(n, c.data(), c.size(), options), std::runtime_error);
    EXPECT_EQ(calls, 50);
  }
}

}  // namespace
}  // namespace kelvaran
