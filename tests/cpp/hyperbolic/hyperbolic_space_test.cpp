/*
 * Tests tree embeddings in hyperbolic space of several dimensions. A Case describes a tree as
 * parent links, tree_of() turns it into a WeightedTree, and build_hyperbolic_tree() embeds it;
 * lorentz_points() then rebuilds the vertices from the form's edges and directions as an
 * independent check on its distances. Further tests convert the form to float64 coordinates,
 * measure how widely directions on a sphere are spread, and compare placements made with different
 * thread counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "hyperbolic/float64_coordinates.hpp"
#include "hyperbolic/hyperbolic_tree.hpp"
#include "hyperbolic/sphere_spread.hpp"

namespace kelvaran {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Vertex 0 has no entry in the two vectors and is the root in these tests. Ids from n_points up
// are Steiner vertices.
struct Case {
  const char* name;
  int dim;
  std::int32_t n_points;
  // Parent of vertex v + 1 and the edge's length.
  std::vector<std::int64_t> parent;
  std::vector<double> length;
  double tau;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Case random_case(const char* name, int dim, std::int32_t vertices, std::uint32_t seed,
                 double zero_share, double tau) {
  std::mt19937 gen(seed);
  Case c{name, dim, vertices / 2, {}, {}, tau};
  for (std::int32_t v = 1; v < vertices; ++v) {
    // A parent always has a lower id, so the links form one tree with no cycles. The range is
    // never empty, as v starts at 1.
    c.parent.push_back(std::uniform_int_distribution<std::int32_t>(0, v - 1)(gen));
    const bool zero = std::uniform_real_distribution<double>(0, 1)(gen) < zero_share;
    c.length.push_back(zero ? 0.0 : std::uniform_real_distribution<double>(0.2, 1.5)(gen));
  }
  return c;
}

Case star_case(int dim, std::int32_t children) {
  Case c{"star", dim, children + 1, {}, {}, 2.0};
  for (std::int32_t v = 1; v <= children; ++v) {
    // The first half hangs from the root and the rest from vertex 1: with 60 children, 1 to 30 on
    // vertex 0 and 31 to 60 on vertex 1.
    c.parent.push_back(v <= children / 2 ? 0 : 1);
    c.length.push_back(1.0);
  }
  return c;
}

WeightedTree tree_of(const Case& c) {
  std::vector<std::int64_t> child;
  for (std::size_t k = 0; k < c.parent.size(); ++k)
    child.push_back(static_cast<std::int64_t>(k) + 1);
  return make_weighted_tree(std::max<std::int32_t>(c.n_points, 1), c.parent.data(), child.data(),
                            c.length.data(), c.length.size());
}

// The vertices on the hyperboloid straight from the form's edges, in long double, which holds
// the cancellation in the maps' products at these radii: each carries
// the Lorentz map taking the origin and its frame to the vertex and its frame, the parent's
// composed with the boost of the edge along its direction.
std::vector<std::vector<long double>> lorentz_points(const HyperbolicTree& form) {
  const auto d = static_cast<std::size_t>(form.dim);
  const std::size_t w = d + 1;
  const std::size_t count = form.parent.size();
  std::vector<std::vector<long double>> maps(count);
  std::vector<std::size_t> order(count);
  for (std::size_t x = 0; x < count; ++x) order[x] = x;
  // A parent's map is copied into its children, so parents must come first; sorting by depth
  // ensures it.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return form.depth[a] < form.depth[b]; });
  std::vector<std::vector<long double>> points(count);
  for (const std::size_t x : order) {
    std::vector<long double>& m = maps[x];
    if (form.parent[x] < 0) {
      m.assign(w * w, 0.0L);
      for (std::size_t i = 0; i < w; ++i) m[i * w + i] = 1;
    } else {
      m = maps[static_cast<std::size_t>(form.parent[x])];
      const long double b = form.edge[x];
      const long double sh = std::sinh(b);
      // cosh(b) - 1 makes the update a correction added to the parent's map. A zero-length edge
      // gives sh = ch = 0 and leaves the child on its parent.
      const long double ch = std::cosh(b) - 1;
      const double* o = &form.out_dir[x * d];
      for (std::size_t i = 0; i < w; ++i) {
        long double along = 0;
        // Row i of the frame columns times the edge's direction, which must have unit length for
        // the result to be a Lorentz map.
        for (std::size_t k = 0; k < d; ++k) along += m[i * w + k + 1] * o[k];
        // Saved because the next line overwrites this entry while the frame columns still need the
        // old value.
        const long double first = m[i * w];
        m[i * w] = first + ch * first + sh * along;
        for (std::size_t k = 0; k < d; ++k) m[i * w + k + 1] += (sh * first + ch * along) * o[k];
      }
    }
    // The first column is the image of the origin (1, 0, ..., 0), which is the vertex itself.
    for (std::size_t i = 0; i < w; ++i) points[x].push_back(m[i * w]);
  }
  return points;
}

long double lorentz_distance(const std::vector<long double>& a, const std::vector<long double>& b) {
  // The Lorentz square of the difference, time part negative, is 4 sinh^2(distance / 2). For a =
  // (1, 0) and b = (cosh 1, sinh 1) it is -0.295 + 1.381 = 1.086, whose root halved is 0.521, and
  // 2 asinh(0.521) = 1.
  long double square = -(a[0] - b[0]) * (a[0] - b[0]);
  for (std::size_t k = 1; k < a.size(); ++k) square += (a[k] - b[k]) * (a[k] - b[k]);
  // Rounding can push the square of nearly equal points below zero, where the root would be NaN.
  return 2 * std::asinh(std::sqrt(std::max(0.0L, square)) / 2);
}

class InMoreDimensions : public testing::TestWithParam<Case> {};

TEST_P(InMoreDimensions, TableWalkLorentzAndFloat64CoordinatesAgree) {
  const Case& c = GetParam();
  const WeightedTree tree = tree_of(c);
  const HyperbolicTree form = build_hyperbolic_tree(tree, c.tau, 0, {}, true, c.dim);
  const HyperbolicTree walked = build_hyperbolic_tree(tree, c.tau, 0, {}, false, c.dim);
  ASSERT_TRUE(form.has_table());
  ASSERT_FALSE(walked.has_table());
  const auto points = lorentz_points(form);
  const std::int32_t count = form.vertex_count();
  for (std::int32_t u = 0; u < count; ++u) {
    for (std::int32_t v = u + 1; v < count; ++v) {
      const double d = hyperbolic_distance(form, u, v);
      const long double reference = lorentz_distance(points[static_cast<std::size_t>(u)],
                                                     points[static_cast<std::size_t>(v)]);
      ASSERT_NEAR(d, static_cast<double>(reference), 1e-12 * std::max(1.0, d)) << u << " " << v;
      // Walking the tree must give the very values the table gives, so this is equality, not a
      // tolerance.
      ASSERT_EQ(hyperbolic_distance(walked, u, v), d) << u << " " << v;
    }
  }
  // At the float64 tau, both models' float64 rows hold every distance to 1e-9.
  const HyperbolicTree exact =
      build_hyperbolic_tree(tree, largest_float64_tau(tree, 0, {}, c.dim), 0, {}, true, c.dim);
  const auto d = static_cast<std::size_t>(c.dim);
  for (const auto model : {HyperbolicModel::poincare, HyperbolicModel::hyperboloid}) {
    const std::vector<double> x = float64_coordinates(exact, model);
    const std::size_t w = model == HyperbolicModel::poincare ? d : d + 1;
    ASSERT_EQ(x.size(), static_cast<std::size_t>(count) * w);
    double worst = 0;
    for (std::size_t u = 0; u < static_cast<std::size_t>(count); ++u) {
      for (std::size_t v = u + 1; v < static_cast<std::size_t>(count); ++v) {
        const double truth =
            hyperbolic_distance(exact, static_cast<std::int32_t>(u), static_cast<std::int32_t>(v));
        // Zero-length edges make vertices coincide, and a relative error needs a nonzero distance.
        if (truth == 0) continue;
        double gap = 0;
        double su = 1;
        double sv = 1;
        for (std::size_t k = 0; k < w; ++k) {
          const double g = x[u * w + k] - x[v * w + k];
          const bool time = model == HyperbolicModel::hyperboloid && k == 0;
          gap += time ? -g * g : g * g;
          if (model == HyperbolicModel::poincare) {
            // su and sv become 1 - |x|^2, the Poincare scale factors. From the centre to a point
            // at radius 0.5 the gap is 0.25 and the factors are 1 and 0.75, so the distance is 2
            // asinh(sqrt(1/3)) = 1.0986.
            su -= x[u * w + k] * x[u * w + k];
            sv -= x[v * w + k] * x[v * w + k];
          }
        }
        const double got = model == HyperbolicModel::poincare
                               ? 2 * std::asinh(std::sqrt(gap / (su * sv)))
                               : 2 * std::asinh(std::sqrt(std::max(0.0, gap)) / 2);
        worst = std::max(worst, std::abs(got - truth) / truth);
      }
    }
    EXPECT_LE(worst, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, InMoreDimensions,
                         testing::Values(random_case("random_3d", 3, 60, 3, 0.0, 1.0),
                                         random_case("zero_lengths_5d", 5, 60, 8, 0.2, 1.5),
                                         random_case("deep_10d", 10, 80, 5, 0.05, 1.0),
                                         star_case(10, 60)),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(InMoreDimensions, ChildrenOfAHighDegreeVertexGetSeparatedDirections) {
  // 60 children of the root: 6 degrees apart in the plane.
  const Case c = star_case(10, 120);
  const HyperbolicTree form = build_hyperbolic_tree(tree_of(c), 1.0, 0, {}, true, 10);
  std::vector<double> directions;
  for (std::size_t v = 1; v <= 60; ++v) {
    directions.insert(directions.end(), &form.out_dir[v * 10], &form.out_dir[v * 10] + 10);
  }
  EXPECT_GT(smallest_angle(directions, 10), 60 * kPi / 180);
  // None of vertex 1's children is sent back towards the root.
  for (std::size_t v = 61; v <= 120; ++v) {
    double towards = 0;
    // Row 1 of out_dir is the direction that leads from the root to vertex 1 and, carried along,
    // onward from it. A positive product means that the child leaves within 90 degrees of onward.
    for (std::size_t k = 0; k < 10; ++k) towards += form.out_dir[v * 10 + k] * form.out_dir[10 + k];
    EXPECT_GT(towards, std::cos(kPi / 2)) << v;
  }
}

TEST(SphereSpread, ReachesTheBestKnownSmallestAngles) {
  struct Known {
    int dim;
    std::int32_t count;
    double degrees;
  };
  // The tetrahedron, the octahedron, the regular simplex and the cross-polytope.
  for (const Known k :
       {Known{3, 4, 109.47}, Known{3, 6, 90.0}, Known{10, 11, 95.74}, Known{10, 20, 90.0}}) {
    const std::vector<double> x = sphere_spread(k.dim, k.count);
    ASSERT_EQ(x.size(), static_cast<std::size_t>(k.dim * k.count));
    EXPECT_EQ(x[0], 1.0);
    // Within 3 percent of the listed angle: above 106.2 degrees for the tetrahedron and 87.3 for
    // the octahedron.
    EXPECT_GT(smallest_angle(x, k.dim) * 180 / kPi, 0.97 * k.degrees) << k.dim << " " << k.count;
  }
  // Two calls must agree bit for bit, so the spread may not depend on state left by an earlier
  // call.
  EXPECT_EQ(sphere_spread(4, 300), sphere_spread(4, 300));
}

TEST(InMoreDimensions, RefusesADimensionOutOfRange) {
  const WeightedTree tree = tree_of(star_case(3, 4));
  for (const int dim : {1, 0, -3, kMaxHyperbolicDim + 1}) {
    EXPECT_THROW(build_hyperbolic_tree(tree, 1.0, 0, {}, true, dim), std::invalid_argument) << dim;
  }
}

// A spine of `spine` vertices with a random tree of `bush` vertices hung from each: a tree whose
// subtrees by depth alone are all but one small, as trees the construction refines come out.
Case spine_case(int dim, std::int32_t spine, std::int32_t bush) {
  // One vertex means no edges yet, so this call just sets the name, dim and tau; n_points is set
  // at the end.
  Case c = random_case("spine", dim, 1, 5, 0.1, 2.0);
  std::mt19937 gen(9);
  // next is the id of the vertex whose link is pushed next, so it must rise with each push. The
  // spine takes ids 0 to spine - 1.
  std::int32_t next = 1;
  for (std::int32_t k = 1; k < spine; ++k, ++next) {
    c.parent.push_back(next - 1);
    c.length.push_back(0.7);
  }
  for (std::int32_t k = 0; k < spine; ++k) {
    const std::int32_t first = next;
    for (std::int32_t b = 0; b < bush; ++b, ++next) {
      // The first bush vertex hangs from the spine, without a draw since the range from first to
      // next - 1 is empty then; later ones pick a parent within their own bush.
      c.parent.push_back(
          b == 0 ? k : std::uniform_int_distribution<std::int32_t>(first, next - 1)(gen));
      c.length.push_back(std::uniform_real_distribution<double>(0.2, 1.5)(gen));
    }
  }
  c.n_points = next / 2;
  return c;
}

class ThreadCounts : public testing::TestWithParam<Case> {};

// Threads place whole subtrees from their parents' views, so every count gives the values one
// thread does, bit for bit.
TEST_P(ThreadCounts, PlaceEveryVertexAsOneThreadDoes) {
  const Case& c = GetParam();
  const WeightedTree tree = tree_of(c);
  const HyperbolicTree unit = build_hyperbolic_tree(tree, 1.0, 0, {}, false, c.dim);
  const HyperbolicTree one = rescaled(unit, c.tau, {}, 1);
  for (const unsigned threads : {2u, 3u, 8u}) {
    const HyperbolicTree many = rescaled(unit, c.tau, {}, threads);
    EXPECT_EQ(many.radius, one.radius) << threads << " threads";
    EXPECT_EQ(many.angle, one.angle) << threads << " threads";
    EXPECT_EQ(many.direction, one.direction) << threads << " threads";
  }
  // Zero-length edges leave some vertices on the root.
  const auto placed = std::count_if(one.radius.begin(), one.radius.end(),
                                    [](double r) { return r > 0 && std::isfinite(r); });
  // Guards against the comparisons passing on radii that are mostly zero or not finite.
  EXPECT_GT(static_cast<std::size_t>(placed), one.radius.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Trees, ThreadCounts,
                         testing::Values(random_case("random", 2, 60000, 3, 0.1, 3.0),
                                         random_case("random", 10, 60000, 4, 0.1, 3.0),
                                         spine_case(2, 400, 150), spine_case(10, 400, 150)),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Case names repeat across dimensions and test names must be unique, so
                           // dim is added, as in random_2 and random_10.
                           return std::string(info.param.name) + "_" +
                                  std::to_string(info.param.dim);
                         });

}  // namespace
}  // namespace kelvaran
