/*
 * Tests hyperbolic embeddings of trees, mostly in the plane: distances, the choice of scale tau
 * and root, float64 coordinates, and how long computations react to an interrupt. build() turns an
 * edge list into a WeightedTree and build_hyperbolic_tree() embeds it; hyperbolic_distance() on
 * the form is then held against poincare_points(), a direct construction in long double, or
 * against symmetries, limits and known small cases. The float64 tests turn the form into rows of
 * coordinates and measure distances from those alone. The interruption tests count the calls of a
 * check and make it throw at chosen ones.
 */
#include "hyperbolic/hyperbolic_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hyperbolic/float64_coordinates.hpp"

namespace kelvaran {
namespace {

using Point = std::complex<long double>;
constexpr long double kPi = 3.141592653589793238462643383279502884L;

struct EdgeList {
  std::vector<std::int64_t> u, v;
  std::vector<double> w;
};

WeightedTree build(std::int32_t n, const EdgeList& e) {
  return make_weighted_tree(n, e.u.data(), e.v.data(), e.w.data(), e.w.size());
}

// Sarkar's construction directly in the Poincare disk, in long double: each vertex is placed by
// the isometry z -> (z + c) / (1 + conj(c) z) that carries the origin to its parent, whose
// derivative turns directions by its argument. Trees without zero-length edges only.
std::vector<Point> poincare_points(const WeightedTree& tree, double tau, std::int32_t root) {
  // A vertex reads its parent's z, turn and towards_parent, so this relies on r.order listing
  // parents before children.
  const RootedOrder r = root_tree(tree, root);
  const auto count = static_cast<std::size_t>(tree.vertex_count());
  std::vector<Point> z(count);
  // turn is the rotation that the maps so far have given a vertex's frame; towards_parent is the
  // direction back to the parent in that frame, before the rotation.
  std::vector<long double> turn(count, 0), towards_parent(count, 0);
  std::vector<int> used(count, 0);
  for (const std::int32_t v : r.order) {
    const auto x = static_cast<std::size_t>(v);
    const std::int32_t p = r.parent[x];
    if (p < 0) continue;
    const auto px = static_cast<std::size_t>(p);
    const auto degree = static_cast<long double>(tree.offset[px + 1] - tree.offset[px]);
    // Directions divide the circle evenly among all neighbours. Away from the root, slot 0 is the
    // parent's own direction, so children start at 1: with degree 3 they leave at 120 and 240
    // degrees from the parent, while a root of degree 3 uses 0, 120 and 240.
    const int slot = p == root ? used[px]++ : ++used[px];
    const long double local = towards_parent[px] + 2 * kPi * slot / degree;
    const long double b = tau * tree.length[static_cast<std::size_t>(r.parent_edge[x])];
    const Point c = z[px];
    // A point at hyperbolic distance b from the centre of the disk has radius tanh(b / 2).
    const Point q = std::polar(std::tanh(b / 2), local + turn[px]);
    z[x] = (q + c) / (1.0L + std::conj(c) * q);
    // The derivative of the map at q is (1 - |c|^2) / (1 + conj(c) q)^2. Its numerator is real and
    // positive, so the argument is minus twice that of 1 + conj(c) q.
    turn[x] = turn[px] - 2 * std::arg(1.0L + std::conj(c) * q);
    // Seen from the child, the parent lies opposite to the direction of travel.
    towards_parent[x] = local + kPi;
  }
  return z;
}

long double poincare_distance(Point a, Point b) {
  // std::norm is the squared modulus. From 0 to 0.5 the argument below is 1 + 2 * 0.25 / 0.75 =
  // 1.667, and its acosh is ln 3 = 1.0986, the same as 2 atanh(0.5).
  const long double gap = std::norm(a - b);
  return std::acosh(1 + 2 * gap / ((1 - std::norm(a)) * (1 - std::norm(b))));
}

EdgeList random_tree(std::int32_t vertices, std::uint32_t seed, double low, double high) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> length(low, high);
  EdgeList e;
  for (std::int32_t v = 1; v < vertices; ++v) {
    e.u.push_back(std::uniform_int_distribution<std::int32_t>(0, v - 1)(gen));
    e.v.push_back(v);
    e.w.push_back(length(gen));
  }
  return e;
}

// Edge ids from n_points up are Steiner vertices, such as the hub 5 of the five-point star. tau is
// 0 in the Float64Coordinates cases, which work out their own.
struct SmallTree {
  const char* name;
  std::int32_t n_points;
  EdgeList edges;
  double tau;
  std::int32_t root;
};
void PrintTo(const SmallTree& t, std::ostream* os) { *os << t.name; }

class AgainstPoincare : public testing::TestWithParam<SmallTree> {};

TEST_P(AgainstPoincare, DistancesMatchTheDirectConstruction) {
  const SmallTree& c = GetParam();
  const WeightedTree tree = build(c.n_points, c.edges);
  const HyperbolicTree form = build_hyperbolic_tree(tree, c.tau, c.root);
  const std::vector<Point> z = poincare_points(tree, c.tau, c.root);
  for (std::int32_t u = 0; u < tree.vertex_count(); ++u) {
    for (std::int32_t v = 0; v < tree.vertex_count(); ++v) {
      const long double expected =
          poincare_distance(z[static_cast<std::size_t>(u)], z[static_cast<std::size_t>(v)]);
      EXPECT_NEAR(hyperbolic_distance(form, u, v), expected, 1e-11 * (1 + expected))
          << u << "-" << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, AgainstPoincare,
    testing::Values(
        SmallTree{"path", 4, {{0, 1, 2}, {1, 2, 3}, {1.0, 2.0, 0.5}}, 1.0, 0},
        SmallTree{"path_from_middle", 4, {{0, 1, 2}, {1, 2, 3}, {1.0, 2.0, 0.5}}, 1.5, 1},
        SmallTree{"star", 5, {{5, 5, 5, 5, 5}, {0, 1, 2, 3, 4}, {1, 2, 3, 1, 2}}, 2.0, 5},
        SmallTree{
            "star_from_a_leaf", 5, {{5, 5, 5, 5, 5}, {0, 1, 2, 3, 4}, {1, 2, 3, 1, 2}}, 1.0, 2},
        SmallTree{
            "binary", 4, {{4, 4, 5, 5, 6, 6}, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 2, 1}}, 1.0, 6},
        SmallTree{"random", 10, random_tree(30, 7, 0.1, 1.0), 1.0, 3},
        SmallTree{"random_short_edges", 40, random_tree(40, 11, 0.01, 0.3), 3.0, 0}),
    [](const testing::TestParamInfo<SmallTree>& info) { return info.param.name; });

// Root 9 with children 0..2 (directions 0, 120, 240 degrees), each with two leaves a, b at
// +-60 degrees from it: leaves of child i are 3 + 2i (a) and 4 + 2i (b).
WeightedTree symmetric_tree() {
  EdgeList e{{9, 9, 9}, {0, 1, 2}, {1.5, 1.5, 1.5}};
  for (std::int64_t i = 0; i < 3; ++i) {
    for (const std::int64_t leaf : {3 + 2 * i, 4 + 2 * i}) {
      e.u.push_back(i);
      e.v.push_back(leaf);
      e.w.push_back(2.0);
    }
  }
  return build(9, e);
}

TEST(HyperbolicTree, RotatingTheSymmetricTreeKeepsEveryDistance) {
  const WeightedTree tree = symmetric_tree();
  const HyperbolicTree form = build_hyperbolic_tree(tree, 5.0, 9);
  // A third of a turn sends child i to i + 1 and moves leaves two ids on, so a stays a and b stays
  // b: leaf 3 goes to 5, and leaf 8 wraps to 3 + 7 % 6 = 4.
  const auto rotate = [](std::int32_t x) { return x < 3 ? (x + 1) % 3 : 3 + (x - 3 + 2) % 6; };
  for (std::int32_t u = 0; u < 9; ++u) {
    for (std::int32_t v = 0; v < 9; ++v) {
      // The farthest leaves are 2 * (1.5 + 2.0) * 5 = 35 apart along the tree, so the factor 40
      // makes 1e-12 a bound relative to the longest distance.
      EXPECT_NEAR(hyperbolic_distance(form, u, v), hyperbolic_distance(form, rotate(u), rotate(v)),
                  1e-12 * 40)
          << u << "-" << v;
    }
  }
}

TEST(HyperbolicTree, MirroringTheSymmetricTreeKeepsEveryDistance) {
  const WeightedTree tree = symmetric_tree();
  const HyperbolicTree form = build_hyperbolic_tree(tree, 5.0, 9);
  // The mirror through child 0 swaps children 1 and 2 and the a and b leaves everywhere.
  const std::vector<std::int32_t> mirror{0, 2, 1, 4, 3, 8, 7, 6, 5};
  for (std::int32_t u = 0; u < 9; ++u) {
    for (std::int32_t v = 0; v < 9; ++v) {
      EXPECT_NEAR(hyperbolic_distance(form, u, v),
                  hyperbolic_distance(form, mirror[static_cast<std::size_t>(u)],
                                      mirror[static_cast<std::size_t>(v)]),
                  1e-12 * 40)
          << u << "-" << v;
    }
  }
}

// Sides a and b of a hyperbolic triangle and the angle gamma between them; the test looks for the
// third side.
struct Triangle {
  const char* name;
  double a, b, gamma;
};
void PrintTo(const Triangle& t, std::ostream* os) { *os << t.name; }

class OppositeSide : public testing::TestWithParam<Triangle> {};

// Against the law of cosines in long double, where it does not overflow, and its limit
// c = a + b + 2 log sin(gamma/2) (exact to double precision once a, b > 40) where it does.
TEST_P(OppositeSide, MatchesTheLawOfCosines) {
  const Triangle& t = GetParam();
  const long double a = t.a, b = t.b, g = t.gamma;
  long double expected;
  if (t.a < 40 || t.b < 40) {
    expected = std::acosh(std::cosh(a) * std::cosh(b) - std::sinh(a) * std::sinh(b) * std::cos(g));
  } else {
    expected = a + b + 2 * std::log(std::sin(g / 2));
  }
  // Takes sin(gamma / 2) in place of the angle. At gamma = 0 the sides fold together and the
  // result is |a - b|, 1.75 for 3 and 1.25; at pi it is a + b.
  const double c = opposite_side(t.a, t.b, std::sin(t.gamma / 2));
  EXPECT_NEAR(c, expected, 1e-13 * (1 + expected));
}

INSTANTIATE_TEST_SUITE_P(
    Sides, OppositeSide,
    testing::Values(Triangle{"right", 1.0, 1.0, 1.5707963267948966},
                    Triangle{"straight", 0.75, 2.0, 3.141592653589793},
                    Triangle{"folded_back", 3.0, 1.25, 0.0}, Triangle{"thin", 0.001, 0.002, 0.3},
                    Triangle{"wide_and_long", 20.0, 30.0, 2.5},
                    Triangle{"huge", 1000.0, 2500.0, 0.5}, Triangle{"huge_narrow", 5e4, 5e4, 0.01}),
    [](const testing::TestParamInfo<Triangle>& info) { return info.param.name; });

TEST(HyperbolicTree, AGiantScaleGivesFiniteDistancesCloseToTauTimesThePath) {
  const WeightedTree tree = build(60, random_tree(200, 3, 0.5, 2.0));
  const double tau = 1000;
  const HyperbolicTree form = build_hyperbolic_tree(tree, tau, tree_centre(tree));
  for (std::int32_t u = 0; u < tree.vertex_count(); ++u) {
    for (std::int32_t v = 0; v < tree.vertex_count(); ++v) {
      const double d = hyperbolic_distance(form, u, v);
      const double path = tree_distance(form, u, v);
      ASSERT_TRUE(std::isfinite(d)) << u << "-" << v;
      // A geodesic is no longer than the path; each bend shortens it by a constant.
      EXPECT_LE(d, tau * path * (1 + 1e-12));
      // The allowance is a share of the path: a path of 2 scales to 2000 and may lose 10 to its
      // bends.
      EXPECT_GE(d, tau * path * (1 - 5e-3));
    }
  }
}

TEST(HyperbolicTree, ZeroLengthEdgesMakeCoincidingVerticesThatSpreadAsOne) {
  // Points 0..3 on Steiner 5, which sits on Steiner 4 by a zero-length edge; 4 also holds 0, 1
  // and 5 holds 2, 3: one vertex of degree four once the edge is contracted.
  const WeightedTree split = build(4, {{4, 4, 4, 5, 5}, {0, 1, 5, 2, 3}, {1, 1, 0, 1, 1}});
  const WeightedTree joined = build(4, {{4, 4, 4, 4}, {0, 1, 2, 3}, {1, 1, 1, 1}});
  const HyperbolicTree a = build_hyperbolic_tree(split, 3.0, 4);
  const HyperbolicTree b = build_hyperbolic_tree(joined, 3.0, 4);
  EXPECT_EQ(hyperbolic_distance(a, 4, 5), 0.0);
  for (std::int32_t u = 0; u < 4; ++u) {
    EXPECT_DOUBLE_EQ(hyperbolic_distance(a, u, 4), hyperbolic_distance(a, u, 5));
    for (std::int32_t v = 0; v < 4; ++v) {
      EXPECT_NEAR(hyperbolic_distance(a, u, v), hyperbolic_distance(b, u, v), 1e-12) << u << v;
    }
  }
}

TEST(HyperbolicTree, ZeroLengthChainsFromAnyRootStayFinite) {
  EdgeList e = random_tree(50, 5, 0.0, 1.0);
  // Zero-length edges are certain this way; a draw from the range 0 to 1 would almost never give
  // one.
  for (std::size_t k = 0; k < e.w.size(); k += 3) e.w[k] = 0.0;
  const WeightedTree tree = build(20, e);
  for (const std::int32_t root : {0, 7, 49}) {
    const HyperbolicTree form = build_hyperbolic_tree(tree, 40.0, root);
    for (std::int32_t u = 0; u < tree.vertex_count(); ++u) {
      for (std::int32_t v = 0; v < tree.vertex_count(); ++v) {
        const double d = hyperbolic_distance(form, u, v);
        ASSERT_TRUE(std::isfinite(d)) << root << ": " << u << "-" << v;
        // The added 1e-12 leaves room where the path itself is zero.
        EXPECT_LE(d, 40.0 * tree_distance(form, u, v) * (1 + 1e-12) + 1e-12);
      }
    }
  }
}

double mean_added_distortion(const WeightedTree& tree, double tau, std::int32_t root) {
  const HyperbolicTree form = build_hyperbolic_tree(tree, tau, root);
  double sum = 0;
  int count = 0;
  for (std::int32_t u = 0; u < tree.n_points; ++u) {
    for (std::int32_t v = u + 1; v < tree.n_points; ++v) {
      const double path = tree_distance(form, u, v);
      // Dividing by tau brings the distance back to tree units. With tau = 8, a distance of 15.2
      // over a path of 2 gives |1.9 - 2| / 2 = 0.05. Two points joined by a path of length 0 would
      // divide by zero, so the edges must be positive.
      sum += std::abs(hyperbolic_distance(form, u, v) / tau - path) / path;
      ++count;
    }
  }
  return sum / count;
}

TEST(HyperbolicTree, ChosenTauIsThePowerOfTwoWhereTheAddedDistortionFallsBelowTarget) {
  const WeightedTree tree = build(40, random_tree(60, 4, 0.5, 2.0));
  const std::int32_t root = tree_centre(tree);
  // Far more pairs than the 780 there are: the sample covers them all.
  const double tau = choose_tau(tree, root, 1e-2, 50000);
  // Holds for powers of two alone: rounding their logarithm changes nothing.
  EXPECT_EQ(std::exp2(std::round(std::log2(tau))), tau);
  EXPECT_LT(mean_added_distortion(tree, tau, root), 1e-2);
  // Half the chosen tau misses the target, so the choice is no larger a power of two than needed.
  EXPECT_GE(mean_added_distortion(tree, tau / 2, root), 1e-2);
  // With a single point there are no pairs to measure, and tau falls back to 1.
  EXPECT_EQ(choose_tau(build(1, {}), 0, 1e-3, 100), 1.0);
}

TEST(HyperbolicTree, DefaultsAreTheCentreAndTheLargestFloat64Tau) {
  const WeightedTree tree = build(30, random_tree(50, 8, 0.5, 2.0));
  const HyperbolicTree form = embed_in_hyperbolic_plane(tree, std::nullopt, std::nullopt);
  EXPECT_EQ(form.root, tree_centre(tree));
  EXPECT_EQ(form.tau, largest_float64_tau(tree, form.root));
  // Steiner vertex 40 is dense vertex 40: ids 30..49 are all present.
  EXPECT_EQ(embed_in_hyperbolic_plane(tree, 2.0, 40).root, 40);
  EXPECT_THROW(embed_in_hyperbolic_plane(tree, 2.0, 50), std::invalid_argument);
}

TEST(HyperbolicTree, ParentEdgesAreTheScaledTreeEdges) {
  const WeightedTree tree = build(3, {{0, 1}, {1, 2}, {1.0, 0.5}});
  const ParentEdges edges = parent_edges(build_hyperbolic_tree(tree, 4.0, 1));
  // Rooted at the middle of the path 0-1-2 with tau = 4, the edges 1.0 and 0.5 become 4 and 2; the
  // root's own entries are parent -1 and length 0.
  EXPECT_EQ(edges.parent, (std::vector<std::int32_t>{1, -1, 1}));
  EXPECT_EQ(edges.depth, (std::vector<std::int32_t>{1, 0, 1}));
  EXPECT_EQ(edges.length, (std::vector<double>{4.0, 0.0, 2.0}));
  // The root's two children point opposite ways.
  EXPECT_NEAR(std::abs(std::remainder(edges.direction[0] - edges.direction[2], 2 * kPi)), kPi,
              1e-15);
}

TEST(HyperbolicTree, CentreMinimisesTheHeight) {
  const WeightedTree tree = build(30, random_tree(80, 9, 0.1, 3.0));
  const std::int32_t centre = tree_centre(tree);
  for (std::int32_t v = 0; v < tree.vertex_count(); ++v) {
    EXPECT_LE(tree_height(tree, centre), tree_height(tree, v));
  }
}

TEST(HyperbolicTree, PointDistancesAreTheCondensedPairwiseDistances) {
  const WeightedTree tree = build(25, random_tree(40, 2, 0.2, 1.0));
  const HyperbolicTree form = build_hyperbolic_tree(tree, 4.0, 30);
  for (const unsigned threads : {1u, 3u}) {
    const std::vector<double> d = point_distances(form, threads);
    ASSERT_EQ(d.size(), 25u * 24u / 2u);
    std::size_t k = 0;
    for (std::int32_t i = 0; i < 25; ++i) {
      // Row by row with i < j: for 25 points row 0 fills entries 0 to 23 and the pair (1, 2) is
      // entry 24.
      for (std::int32_t j = i + 1; j < 25; ++j) EXPECT_EQ(d[k++], hyperbolic_distance(form, i, j));
    }
  }
}

TEST(HyperbolicTree, AveragePrecisionOfAStarAroundItsCentre) {
  // Points 1..4 on point 0: from 0 every other point is a neighbour (precision 1); from a leaf
  // its one neighbour 0 is strictly nearest.
  const WeightedTree tree = build(5, {{0, 0, 0, 0}, {1, 2, 3, 4}, {1, 1, 1, 1}});
  const HyperbolicTree form = build_hyperbolic_tree(tree, 2.0, 0);
  // Queries, offsets and neighbour lists in compressed form: query k owns the neighbours from
  // offsets[k] up to offsets[k + 1], here 1 to 4 for point 0, and point 0 for points 1 and 2.
  EXPECT_DOUBLE_EQ(mean_average_precision(form, {0, 1, 2}, {0, 4, 5, 6}, {1, 2, 3, 4, 0, 0}, 2),
                   1.0);
  // From leaf 1, leaf 3 (opposite) ranks behind 0, 2 and 4: precision 1/4.
  EXPECT_DOUBLE_EQ(mean_average_precision(form, {1}, {0, 1}, {3}, 1), 0.25);
  // A query without neighbours has no precision to average, which gives NaN and not an error.
  EXPECT_TRUE(std::isnan(mean_average_precision(form, {1}, {0, 0}, {}, 1)));
  EXPECT_THROW(mean_average_precision(form, {5}, {0, 0}, {}, 1), std::invalid_argument);
  EXPECT_THROW(mean_average_precision(form, {1}, {0, 2}, {3}, 1), std::invalid_argument);
}

TEST(HyperbolicTree, RefusesBadScalesRootsAndLengths) {
  const WeightedTree tree = build(2, {{0}, {1}, {1.0}});
  for (const double tau : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(build_hyperbolic_tree(tree, tau, 0), std::invalid_argument) << tau;
  }
  EXPECT_THROW(build_hyperbolic_tree(tree, 1.0, 2), std::invalid_argument);
  EXPECT_THROW(build_hyperbolic_tree(build(2, {{0}, {1}, {-1.0}}), 1.0, 0), std::invalid_argument);
  // 1e300 * 1e10 is past the largest double, about 1.8e308.
  EXPECT_THROW(build_hyperbolic_tree(build(2, {{0}, {1}, {1e300}}), 1e10, 0),
               std::invalid_argument);
  // Each scaled edge is 1e308 and still finite, but the depth of vertex 2, their sum, overflows.
  EXPECT_THROW(build_hyperbolic_tree(build(3, {{0, 1}, {1, 2}, {1e306, 1e306}}), 100.0, 0),
               std::invalid_argument);
  const HyperbolicTree form = build_hyperbolic_tree(tree, 1.0, 0);
  EXPECT_EQ(dense_vertex(form, 1), 1);
  EXPECT_THROW(dense_vertex(form, 2), std::invalid_argument);
  EXPECT_THROW(dense_vertex(form, -1), std::invalid_argument);
}

TEST(HyperbolicTree, AFormTooDeepForItsTableWalksToTheSameDistances) {
  // A path of 20,000 vertices would need 2e8 entries: the form leaves the table out, and the
  // path, drawn straight, keeps its lengths.
  EdgeList e;
  for (std::int64_t v = 1; v < 20000; ++v) {
    e.u.push_back(v - 1);
    e.v.push_back(v);
    e.w.push_back(1.0);
  }
  // tau = 1e-3 keeps the 19999 unit edges at a total length of 19.999.
  const HyperbolicTree path = build_hyperbolic_tree(build(20000, e), 1e-3, 0);
  EXPECT_FALSE(path.has_table());
  EXPECT_NEAR(hyperbolic_distance(path, 0, 19999), 19.999, 1e-9);
  EXPECT_NEAR(hyperbolic_distance(path, 7000, 12000), 5.0, 1e-9);
  // Whole-number sums this small are exact in a double, so equality can be asked for.
  EXPECT_EQ(tree_distance(path, 7000, 12000), 5000.0);

  const WeightedTree tree = build(40, random_tree(70, 3, 0.0, 2.0));
  const HyperbolicTree with = build_hyperbolic_tree(tree, 3.0, 45);
  const HyperbolicTree without = build_hyperbolic_tree(tree, 3.0, 45, {}, false);
  ASSERT_TRUE(with.has_table());
  ASSERT_FALSE(without.has_table());
  for (std::int32_t u = 0; u < 70; ++u) {
    for (std::int32_t v = 0; v < 70; ++v) {
      EXPECT_EQ(hyperbolic_distance(with, u, v), hyperbolic_distance(without, u, v));
      EXPECT_EQ(tree_distance(with, u, v), tree_distance(without, u, v));
    }
  }
  EXPECT_EQ(point_distances(with, 2), point_distances(without, 2));
}

TEST(HyperbolicTree, InterruptionStopsTheTable) {
  const WeightedTree tree = build(2000, random_tree(3000, 6, 0.1, 1.0));
  // 3,000 vertices of a random tree fill far fewer entries than a check stretch.
  EXPECT_NO_THROW(build_hyperbolic_tree(tree, 1.0, 0, [] { throw std::runtime_error("stop"); }));
  EdgeList e;
  for (std::int64_t v = 1; v < 4000; ++v) {
    e.u.push_back(v - 1);
    e.v.push_back(v);
    e.w.push_back(1.0);
  }
  // By the count used for the longer path above, 4000 vertices need about 4000 * 3999 / 2 = 8e6
  // entries, enough to reach a check.
  EXPECT_THROW(
      build_hyperbolic_tree(build(4000, e), 1e-3, 0, [] { throw std::runtime_error("stop"); }),
      std::runtime_error);
}

// A computation over V vertices, run with a check; its result, which the check must not change;
// and how many passes over the vertices it makes at the least, each of which must check.
struct LongPass {
  const char* name;
  std::function<std::vector<double>(const WeightedTree&, const InterruptCheck&)> run;
  std::size_t passes;
};
void PrintTo(const LongPass& p, std::ostream* os) { *os << p.name; }

// Joins the polar arrays into one vector, so a single comparison covers radius, angle and
// direction.
std::vector<double> polar(const HyperbolicTree& form) {
  std::vector<double> out = form.radius;
  out.insert(out.end(), form.angle.begin(), form.angle.end());
  out.insert(out.end(), form.direction.begin(), form.direction.end());
  return out;
}

class EveryLongPass : public testing::TestWithParam<LongPass> {};

// Each pass over the vertices checks every kStepsPerCheck steps, so that Ctrl-C stops it
// within a fraction of a second however large the tree, and stops it at any of its checks.
TEST_P(EveryLongPass, ChecksEveryStretchAndKeepsItsResult) {
  constexpr std::size_t kStretches = 4;
  // A pass over four stretches of vertices has at least three checks between them, so five passes
  // must make at least 15 calls.
  const auto vertices = static_cast<std::int32_t>(kStretches * kStepsPerCheck);
  const WeightedTree tree = build(vertices, random_tree(vertices, 3, 0.5, 1.5));
  std::size_t calls = 0;
  const std::vector<double> checked = GetParam().run(tree, [&] { ++calls; });
  EXPECT_GE(calls, GetParam().passes * (kStretches - 1));
  EXPECT_EQ(checked, GetParam().run(tree, {}));
  // Blocks shared out among threads make the number of calls vary between runs: only the
  // passes' own checks are sure to come.
  for (const std::size_t stop : {std::size_t{1}, GetParam().passes * (kStretches - 1)}) {
    std::size_t made = 0;
    const InterruptCheck stopping = [&] {
      if (++made == stop) throw std::runtime_error("stop");
    };
    EXPECT_THROW(GetParam().run(tree, stopping), std::runtime_error) << "stop at " << stop;
  }
}

// Takes no check, so that calls made while preparing a form are not counted for the pass under
// test.
HyperbolicTree unit_form(const WeightedTree& tree) {
  return build_hyperbolic_tree(tree, 1.0, 0, {}, false);
}

// The last value of a case is its least number of passes. A change that removes a pass must lower
// it, or the call count and the late stop can both fail.
INSTANTIATE_TEST_SUITE_P(
    Interruption, EveryLongPass,
    testing::Values(
        LongPass{"build",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   return polar(build_hyperbolic_tree(t, 1.0, 0, c, false));
                 },
                 5},
        LongPass{"rescaled",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   return polar(rescaled(unit_form(t), 3.0, c));
                 },
                 3},
        LongPass{"build_in_10_dimensions",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   return polar(build_hyperbolic_tree(t, 1.0, 0, c, false, 10));
                 },
                 5},
        LongPass{"rescaled_in_10_dimensions",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   return polar(rescaled(build_hyperbolic_tree(t, 1.0, 0, {}, false, 10), 3.0, c));
                 },
                 3},
        LongPass{"check_pairs",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   std::vector<double> out;
                   for (const auto& [u, v] : float64_check_pairs(unit_form(t), c)) {
                     // Vertex ids convert to double exactly, so the pairs can be compared like the
                     // other results.
                     out.push_back(u);
                     out.push_back(v);
                   }
                   return out;
                 },
                 // The children and their sort; the walks check between blocks shared out
                 // among threads.
                 2},
        LongPass{"float64_error",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   const HyperbolicTree form = unit_form(t);
                   // The pairs are found without the check, so the calls counted come from
                   // float64_error.
                   return std::vector<double>{float64_error(form, float64_check_pairs(form), c)};
                 },
                 1},
        LongPass{"coordinates",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   return float64_coordinates(unit_form(t), HyperbolicModel::hyperboloid, c);
                 },
                 1},
        LongPass{"largest_float64_tau",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   return std::vector<double>{largest_float64_tau(t, 0, c)};
                 },
                 12},
        LongPass{"default_embedding",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   return polar(embed_in_hyperbolic_plane(t, std::nullopt, std::nullopt, c));
                 },
                 20},
        LongPass{"mean_average_precision",
                 [](const WeightedTree& t, const InterruptCheck& c) {
                   return std::vector<double>{
                       mean_average_precision(unit_form(t), {0, 1}, {0, 1, 2}, {1, 0}, 2, c)};
                 },
                 2}),
    [](const testing::TestParamInfo<LongPass>& info) { return std::string(info.param.name); });

TEST(HyperbolicTree, PointDistancesCheckBetweenRows) {
  const WeightedTree tree = build(300, random_tree(400, 5, 0.2, 1.0));
  const HyperbolicTree form = build_hyperbolic_tree(tree, 2.0, 0);
  std::size_t calls = 0;
  EXPECT_EQ(point_distances(form, 1, [&] { ++calls; }), point_distances(form, 1));
  EXPECT_GE(calls, 300u);
  EXPECT_THROW(point_distances(form, 3, [] { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

double float64_distance(const std::vector<double>& x, std::size_t u, std::size_t v,
                        HyperbolicModel model) {
  if (model == HyperbolicModel::poincare) {
    const double* a = &x[2 * u];
    const double* b = &x[2 * v];
    const double gap = std::hypot(a[0] - b[0], a[1] - b[1]);
    const double scale = (1 - a[0] * a[0] - a[1] * a[1]) * (1 - b[0] * b[0] - b[1] * b[1]);
    // The same distance as poincare_distance(), by cosh(2s) = 1 + 2 sinh^2(s), but asinh stays
    // accurate near zero, where acosh of a value near 1 loses digits.
    return 2 * std::asinh(gap / std::sqrt(scale));
  }
  const double* a = &x[3 * u];
  const double* b = &x[3 * v];
  const double g0 = a[0] - b[0], g1 = a[1] - b[1], g2 = a[2] - b[2];
  // Rounding may turn the difference of squares slightly negative for close points, and the root
  // would then be NaN.
  return 2 * std::asinh(std::sqrt(std::max(0.0, g1 * g1 + g2 * g2 - g0 * g0)) / 2);
}

class Float64Coordinates : public testing::TestWithParam<SmallTree> {};

TEST_P(Float64Coordinates, HoldEveryDistanceAtTheLargestExactTau) {
  const SmallTree& c = GetParam();
  const WeightedTree tree = build(c.n_points, c.edges);
  const double tau = largest_float64_tau(tree, c.root);
  ASSERT_TRUE(std::isfinite(tau));
  const HyperbolicTree form = build_hyperbolic_tree(tree, tau, c.root);
  const std::vector<Point> z = poincare_points(tree, tau, c.root);
  double worst = 0;
  for (const auto model : {HyperbolicModel::poincare, HyperbolicModel::hyperboloid}) {
    const std::vector<double> x = float64_coordinates(form, model);
    for (std::size_t u = 0; u < z.size(); ++u) {
      if (model == HyperbolicModel::poincare) {
        EXPECT_NEAR(x[2 * u], static_cast<double>(z[u].real()), 1e-14);
        EXPECT_NEAR(x[2 * u + 1], static_cast<double>(z[u].imag()), 1e-14);
        EXPECT_LT(std::hypot(x[2 * u], x[2 * u + 1]), 1.0);
      }
      for (std::size_t v = u + 1; v < z.size(); ++v) {
        const double exact =
            hyperbolic_distance(form, static_cast<std::int32_t>(u), static_cast<std::int32_t>(v));
        if (exact == 0) continue;
        worst = std::max(worst, std::abs(float64_distance(x, u, v, model) - exact) / exact);
      }
    }
  }
  EXPECT_LE(worst, 1e-9);
  // The bound is tight enough that twice the scale breaks it.
  EXPECT_GT(float64_error(build_hyperbolic_tree(tree, 2 * tau, c.root), float64_check_pairs(form)),
            1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, Float64Coordinates,
    testing::Values(SmallTree{"path", 4, {{0, 1, 2}, {1, 2, 3}, {1.0, 2.0, 0.5}}, 0, 0},
                    SmallTree{"star", 5, {{5, 5, 5, 5, 5}, {0, 1, 2, 3, 4}, {1, 2, 3, 1, 2}}, 0, 5},
                    SmallTree{"random", 10, random_tree(30, 7, 0.1, 1.0), 0, 3},
                    SmallTree{"random_short_edges", 40, random_tree(40, 11, 0.01, 0.3), 0, 0},
                    SmallTree{"deep", 100, random_tree(150, 5, 0.5, 1.5), 0, 0}),
    [](const testing::TestParamInfo<SmallTree>& info) { return info.param.name; });

TEST(Float64Coordinates, PolarCoordinatesAreTheWalkFromTheRootOnAnySplit) {
  // Large enough for the polar pass to share subtrees among threads.
  const WeightedTree tree = build(40000, random_tree(70000, 12, 0.0, 1.0));
  const HyperbolicTree form = build_hyperbolic_tree(tree, 2.0, 5, {}, false);
  // Scaling a form built at tau = 1 must give the same bits as building it at tau = 2.
  const HyperbolicTree again = rescaled(build_hyperbolic_tree(tree, 1.0, 5, {}, false), 2.0);
  // Compares every seventh vertex, 10000 in all, with a walk of its own from the root 5.
  for (std::int32_t v = 0; v < 70000; v += 7) {
    const Seen seen = seen_from(form, 5, v);
    ASSERT_EQ(form.radius[static_cast<std::size_t>(v)], seen.rho) << v;
    ASSERT_EQ(form.angle[static_cast<std::size_t>(v)], seen.theta) << v;
    ASSERT_EQ(again.radius[static_cast<std::size_t>(v)], seen.rho) << v;
    ASSERT_EQ(again.angle[static_cast<std::size_t>(v)], seen.theta) << v;
  }
}

TEST(Float64Coordinates, HyperboloidPointsLieOnTheHyperboloid) {
  const WeightedTree tree = build(30, random_tree(50, 2, 0.2, 1.0));
  const HyperbolicTree form = build_hyperbolic_tree(tree, 2.0, 0);
  const std::vector<double> x = float64_coordinates(form, HyperbolicModel::hyperboloid);
  for (std::size_t v = 0; v < 50; ++v) {
    const double* a = &x[3 * v];
    // The squares are of the size of a[0]^2 and cancel down to 1, so the rounding error grows with
    // a[0]^2.
    EXPECT_NEAR(a[0] * a[0] - a[1] * a[1] - a[2] * a[2], 1.0, 1e-12 * a[0] * a[0]);
    // Looser because acosh is steep near 1: an error of 1e-16 in a[0] becomes about 1.5e-8 in the
    // distance.
    EXPECT_NEAR(std::acosh(a[0]), hyperbolic_distance(form, 0, static_cast<std::int32_t>(v)), 1e-7);
  }
}

TEST(Float64Coordinates, ExactnessFailsWhereAPointReachesTheBoundary) {
  const WeightedTree tree = build(2, {{0}, {1}, {1.0}});
  const HyperbolicTree far = build_hyperbolic_tree(tree, 40.0, 0);
  // At tau = 40 the point has radius tanh(20) = 1 - 8.5e-18, which rounds to 1.0, the boundary of
  // the disk, and the error is infinite even with no pairs to check.
  EXPECT_EQ(float64_error(far, {}), HUGE_VAL);
  EXPECT_EQ(largest_float64_tau(build(1, {}), 0), 1.0);
  const double tau = largest_float64_tau(tree, 0);
  EXPECT_LE(float64_error(build_hyperbolic_tree(tree, tau, 0), {{0, 1}}), 1.0);
  // One percent more already fails, so the search must end within one percent of the limit.
  EXPECT_GT(float64_error(build_hyperbolic_tree(tree, tau * 1.01, 0), {{0, 1}}), 1.0);
}

TEST(Float64Coordinates, AddedDistortionFallsWithTau) {
  const WeightedTree tree = build(40, random_tree(60, 4, 0.5, 2.0));
  const double low = added_distortion(build_hyperbolic_tree(tree, 1.0, 0), 2000);
  const double high = added_distortion(build_hyperbolic_tree(tree, 8.0, 0), 2000);
  // The loss from bends is nearly constant in scaled units, so its share falls about as 1 / tau:
  // eight times the scale should cut it by nearly 8, and 4 leaves a margin.
  EXPECT_GT(low, 4 * high);
  EXPECT_GT(high, 0.0);
  // A single point has no pairs, and the result is then 0 and not the NaN of 0 / 0.
  EXPECT_EQ(added_distortion(build_hyperbolic_tree(build(1, {}), 1.0, 0), 100), 0.0);
}

}  // namespace
}  // namespace kelvaran
