#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/interrupt_check.hpp"
#include "core/weighted_tree.hpp"

namespace kelvaran {

// Sarkar's embedding of a weighted tree in the hyperbolic plane (curvature -1), or in
// hyperbolic space of `dim` dimensions, every edge length multiplied by `tau`, held in a
// tree-relative form that stays exact in float64 at any scale: no coordinates, only distances
// and directions between each vertex and its ancestors.
//
// The root sits at the origin with its children at equal angles. Every other vertex spreads its
// children at equal angles around the direction back to its parent, skipping that direction.
// A vertex joined to its parent by a zero-length edge coincides with it; the whole cluster of
// coinciding vertices spreads its non-zero edges as one vertex of their combined degree, so
// that zero-length edges do not send two subtrees the same way.
//
// Each vertex carries a frame (its zero direction), carried over from its parent's by parallel
// transport along the edge; angles are radians in (-pi, pi], counter-clockwise in that frame.
// Every vertex keeps its edge to its parent (scaled length, its direction `out` seen from the
// parent in the parent's frame, the parent's direction `in` seen from it in its own frame) and
// its polar coordinates about the root (`radius`, `angle` in the root's frame): O(V).
//
// When it fits in kMaxHyperbolicFormBytes the form also holds a table: for vertex v at depth k
// (edges from the root) the entries first[v] .. first[v] + k hold, one per ancestor w from the
// root down to v itself:
//   ancestor  w (dense id);
//   rho       the hyperbolic distance from w to v;
//   theta     the direction of v seen from w, in w's frame;
//   back      the direction of w seen from v, in v's frame.
// Without it (first empty) a distance walks from the two vertices' lowest common ancestor
// down to each, by the same steps that fill the table, and gives the same value.
//
// In dim > 2 dimensions a direction is a unit vector of dim values (row-major arrays) and the
// angle arrays stay empty. A vertex spreads its non-zero edges as sphere_spread does, the
// first vector turned onto the direction of its parent and skipped, except at the root:
//   out_dir    per vertex, as `out`; the parent lies at -out_dir in the vertex's frame;
//   direction  per vertex, as `angle`: the direction from the root in the root's frame;
//   per table entry theta_dir, as `theta`, and turn, the dim x dim rotation (row-major) that
//   takes v's frame to w's by parallel transport along the geodesic from v to w; the
//   direction of w seen from v is -turn^T theta_dir. Transport along that geodesic differs
//   from transport through v's parent by a rotation in the plane of the triangle they make,
//   by its area.
// Immutable once built; any number of threads may read it.
struct HyperbolicTree {
  double tau = 1.0;
  int dim = 2;
  std::int32_t root = 0;
  std::int32_t n_points = 0;
  std::vector<std::int64_t> original_id;
  std::vector<std::int32_t> depth;
  // Path length from the root in the tree itself, not scaled by tau.
  std::vector<double> tree_depth;
  std::vector<std::int32_t> parent;
  std::vector<double> edge;
  std::vector<double> out;
  std::vector<double> in;
  std::vector<double> radius;
  std::vector<double> angle;
  std::vector<std::size_t> first;
  std::vector<std::int32_t> ancestor;
  std::vector<double> rho;
  std::vector<double> theta;
  std::vector<double> back;
  std::vector<double> out_dir;
  std::vector<double> direction;
  std::vector<double> theta_dir;
  std::vector<double> turn;
  // Whether float64 coordinates are exact at this tau (see float64_error); set by
  // embed_in_hyperbolic_plane, false otherwise.
  bool float64_exact = false;

  std::int32_t vertex_count() const { return static_cast<std::int32_t>(depth.size()); }
  bool has_table() const { return !first.empty(); }
};

// The most dimensions build_hyperbolic_tree takes: a walk keeps a dim x dim rotation per level.
constexpr int kMaxHyperbolicDim = 64;
// The largest ancestor table build_hyperbolic_tree makes, in bytes.
constexpr std::uint64_t kMaxHyperbolicFormBytes = std::uint64_t{1} << 28;
// The largest condensed array point_distances returns, in bytes: 16,384 points fit.
constexpr std::uint64_t kMaxDistanceBytes = std::uint64_t{1} << 30;

// Builds the form hung from dense vertex `root`: O(V) time and memory, plus O(V * depth) for
// the table when it fits, each times dim^2 in more than two dimensions. Throws
// std::invalid_argument when tau is not finite and positive, root is not a vertex, an edge
// length is negative or not finite, 4 tau times the height overflows, or dim is not in
// 2..kMaxHyperbolicDim. `interrupted` is called every kStepsPerCheck steps of every pass.
// `table` false leaves the table out.
HyperbolicTree build_hyperbolic_tree(const WeightedTree& tree, double tau, std::int32_t root,
                                     const InterruptCheck& interrupted = {}, bool table = true,
                                     int dim = 2);

// The form of the same tree and root at another tau, without the table; from a form at tau 1,
// the values build_hyperbolic_tree gives. O(V), on up to `threads` threads (0: up to 8, one per
// hardware thread), each placing whole subtrees, with the same values on any number. Throws as
// build_hyperbolic_tree does for tau.
HyperbolicTree rescaled(const HyperbolicTree& form, double tau,
                        const InterruptCheck& interrupted = {}, unsigned threads = 0);

// The form with the defaults filled in: root (an original id) the tree's centre, tau
// largest_float64_tau, or choose_tau(tree, root, 1e-3, 2000) for a tree where no tau is
// float64-exact; float64_exact filled in. Throws as build_hyperbolic_tree and dense_vertex do.
HyperbolicTree embed_in_hyperbolic_plane(const WeightedTree& tree, std::optional<double> tau,
                                         std::optional<std::int64_t> root,
                                         const InterruptCheck& interrupted = {}, int dim = 2);

// Each dense vertex's edge to its parent: the parent (-1 for the root), the vertex's depth in
// edges, the scaled length and the direction of the vertex seen from the parent in the
// parent's frame (0 for the root): an angle, or dim values per vertex in more dimensions. O(V).
struct ParentEdges {
  std::vector<std::int32_t> parent;
  std::vector<std::int32_t> depth;
  std::vector<double> length;
  std::vector<double> direction;
};
ParentEdges parent_edges(const HyperbolicTree& form);

// The smallest tau among 1, 2, 4, ... 2^40 at which the mean of |d_H / tau - d_T| / d_T over up
// to `pairs` point pairs with d_T > 0 (drawn from a fixed seed) is below `target`, where d_T is
// the path length in the tree and d_H the hyperbolic distance; 2^40 when none is, 1 when no
// pair has d_T > 0. The construction bends every path at each vertex by at most a constant,
// so the mean falls like 1/tau. O(log(tau) * (V * depth + pairs)).
double choose_tau(const WeightedTree& tree, std::int32_t root, double target, std::size_t pairs,
                  const InterruptCheck& interrupted = {}, int dim = 2);

// The dense id of the vertex of `tree` with original id `id`; std::invalid_argument when there
// is none. O(log V).
std::int32_t dense_vertex(const WeightedTree& tree, std::int64_t id);

// The dense id of the vertex with original id `id`; std::invalid_argument when there is none.
// O(log V).
std::int32_t dense_vertex(const HyperbolicTree& form, std::int64_t id);

// Hyperbolic distance between dense vertices u and v, computed in the frame of their lowest
// common ancestor. O(log depth) with the table, else O(path length). Finite for any finite
// form.
double hyperbolic_distance(const HyperbolicTree& form, std::int32_t u, std::int32_t v);

// Path length between dense vertices u and v in the tree itself (not scaled). O(log depth)
// with the table, else O(path length).
double tree_distance(const HyperbolicTree& form, std::int32_t u, std::int32_t v);

// How a vertex w sees a vertex v below it: their distance, the direction of v in w's frame,
// and the direction of w in v's frame.
struct Seen {
  double rho = 0;
  double theta = 0;
  double back = 0;
};

// Moves `seen`, how some ancestor w sees the parent of dense vertex v (or, all zero, the
// parent itself), on to how w sees v, in the plane. O(1).
void step_down(const HyperbolicTree& form, std::int32_t v, Seen& seen);

// How ancestor w sees its descendant v. O(depth(v) - depth(w)).
Seen seen_from(const HyperbolicTree& form, std::int32_t w, std::int32_t v);

// The lowest common ancestor of dense vertices u and v, by their parents. O(path length).
std::int32_t lowest_common_ancestor(const HyperbolicTree& form, std::int32_t u, std::int32_t v);

// The side opposite angle gamma of a hyperbolic triangle with sides a, b >= 0 enclosing it,
// given sin(gamma / 2): from sinh^2(c/2) = sinh^2((a-b)/2) + sinh a sinh b sin^2(gamma/2),
// whose two terms are non-negative, evaluated in logs so that no step overflows or cancels.
double opposite_side(double a, double b, double sin_half_gamma);

// Hyperbolic distances between the points 0..n_points-1, condensed (scipy pdist layout), on up
// to `threads` threads (0: as many as the hardware has). O(N^2 log depth). Throws
// std::invalid_argument when the result would exceed kMaxDistanceBytes. The calling thread
// checks `interrupted` between rows.
std::vector<double> point_distances(const HyperbolicTree& form, unsigned threads,
                                    const InterruptCheck& interrupted = {});

// Mean average precision of a graph over the points: for each of `rows` (points) with at least
// one neighbour, the neighbours neighbour[offset[r]] .. neighbour[offset[r+1]-1] of the r-th
// row, listed once each and not the row itself, are ranked among all other points by
// hyperbolic distance; ties count against the neighbour. Rows without neighbours are left out;
// NaN when all are. O(rows * N log degree) on up to `threads` threads. Throws
// std::invalid_argument for an id that is not a point or an offset list that does not fit.
// The calling thread checks `interrupted` every kStepsPerCheck ranked points.
double mean_average_precision(const HyperbolicTree& form, const std::vector<std::int32_t>& rows,
                              const std::vector<std::size_t>& offset,
                              const std::vector<std::int32_t>& neighbour, unsigned threads,
                              const InterruptCheck& interrupted = {});

}  // namespace kelvaran
