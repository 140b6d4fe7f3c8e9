/*
 * Fits edge lengths to a given list of point pairs, or evaluates the criterion on them. The input
 * is checked first, then the tree is turned into a layout, and lengths are reordered to match it
 * before any sweep. A first gradient sweep supplies the starting objective and shows which edges
 * the pairs can determine; the descent then moves the others, and the result is put back in the
 * tree's edge order.
 */
#include "fit/pair_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "fit/descent.hpp"
#include "fit/fit_inputs.hpp"
#include "fit/pair_set_sweep.hpp"
#include "fit/tree_layout.hpp"

namespace kelvaran {

namespace {

// Conjugate-gradient products per outer step: none, so that the passes go to model steps, each
// worth more than a sweep (sampled OLS on 10-D points, 100,000 points: distortion 0.1419 after
// 15 passes against 0.1439 after 30 with three products a step; at 16,384 points 1.021x the
// full fit's after 30 passes against 1.056x).
constexpr int kCgProducts = 0;

// Pair ids are kept as int32, twice over while the ends are sorted.
constexpr std::size_t kMaxPairs = std::size_t{1} << 30;

// Checks every pair and returns the smallest positive distance (0 when none).
template <typename Id>
double check_pairs(const PairSetOf<Id>& pairs, std::int32_t n_points) {
  if (pairs.count == 0) throw std::invalid_argument("no pairs to fit");
  // Tested before the loop, so an oversized set is refused without reading its pairs.
  if (pairs.count > kMaxPairs) {
    throw std::invalid_argument("too many pairs: " + std::to_string(pairs.count) + ", at most " +
                                std::to_string(kMaxPairs));
  }
  if (pairs.i == nullptr || pairs.j == nullptr || pairs.d == nullptr) {
    throw std::invalid_argument("no pairs to fit");
  }
  double d_min = std::numeric_limits<double>::infinity();
  for (std::size_t p = 0; p < pairs.count; ++p) {
    for (const Id id : {pairs.i[p], pairs.j[p]}) {
      // The id is compared in its own type, before any narrowing: an int64 id of 2^32 + 1 is
      // refused instead of wrapping to point 1.
      if (id < 0 || id >= n_points) {
        throw std::invalid_argument("pair " + std::to_string(p) + ": point " + std::to_string(id) +
                                    " is out of range for " + std::to_string(n_points) + " points");
      }
    }
    if (pairs.i[p] == pairs.j[p]) {
      throw std::invalid_argument("pair " + std::to_string(p) + " joins point " +
                                  std::to_string(pairs.i[p]) + " to itself");
    }
    const double x = pairs.d[p];
    // The negated test catches NaN as well as negative values; infinity passes it and needs its
    // own.
    if (!(x >= 0.0) || x == std::numeric_limits<double>::infinity()) {
      const char* what = std::isnan(x) ? "NaN" : (x < 0 ? "negative" : "infinite");
      throw std::invalid_argument("distance of pair " + std::to_string(p) + " is " + what +
                                  ": distances must be finite and non-negative");
    }
    // Zero distances are valid but do not set the minimum: 0, 0.5 and 2 give 0.5, so under the
    // relative criterion the zero pair weighs 1 / 0.5² = 4 instead of dividing by zero.
    if (x > 0.0 && x < d_min) d_min = x;
  }
  return std::isfinite(d_min) ? d_min : 0.0;
}

}  // namespace

template <typename Id>
FitResult fit_edge_lengths_on_pairs(const WeightedTree& tree, const PairSetOf<Id>& pairs,
                                    FitCriterion criterion, const FitOptions& options) {
  check_fit_options(options);
  check_lengths(tree, tree.length);
  // d_min comes from these pairs alone, so relative objectives over different pair sets may rest
  // on different weights.
  const double d_min = check_pairs(pairs, tree.n_points);
  TreeLayout L = make_tree_layout(tree);
  const std::vector<std::int32_t> old_of = number_edges_by_position(L);
  PairSetSweep sweep(L, pairs, criterion == FitCriterion::relative, d_min, options.n_threads);
  // From here on x, fixed and the descent use layout order; old_of is kept to map the lengths back
  // at the end.
  std::vector<double> x = to_layout_order(tree.length, old_of);
  for (double& l : x) l = std::max(l, 0.0);
  SweepResult first = sweep.run(SweepKind::gradient, x);
  std::vector<char> fixed(L.e, 0);
  // An edge may separate points of the tree and yet be crossed by none of the given pairs: with
  // only pair (0, 1) on a star of three points, the edge to point 2 is held. The negated test
  // holds an edge with a NaN entry too.
  for (std::size_t e = 0; e < L.e; ++e) fixed[e] = L.fixed[e] || !(first.second[e] > 0.0);
  // fixed has to be filled before this call, because x and first.second are handed over as movable
  // and must not be read afterwards. first.sum is still needed below.
  Descent d = start_descent(std::move(x), first, std::move(first.second), fixed);
  descend_by_sweeps(L, fixed, sweep, options.tolerance, options.max_passes, kCgProducts, d,
                    options.min_progress);
  // first.sum is the criterion at the clamped starting lengths, not at the tree's own when some
  // were negative.
  FitResult result = finish_descent(sweep, d, first.sum, options.max_passes);
  result.lengths = to_tree_order(result.lengths, old_of);
  return result;
}

template <typename Id>
double pair_fit_objective(const WeightedTree& tree, const PairSetOf<Id>& pairs,
                          FitCriterion criterion, const std::vector<double>& lengths) {
  // The lengths argument is checked and used here; tree.length is not checked, and negative values
  // are not raised to 0 as in the fit.
  check_lengths(tree, lengths);
  const double d_min = check_pairs(pairs, tree.n_points);
  TreeLayout L = make_tree_layout(tree);
  const std::vector<std::int32_t> old_of = number_edges_by_position(L);
  PairSetSweep sweep(L, pairs, criterion == FitCriterion::relative, d_min, 1);
  return sweep.run(SweepKind::objective, to_layout_order(lengths, old_of)).sum;
}

// The template bodies are visible only in this source file, so an id type without an instantiation
// here would compile against the header but fail to link.
template FitResult fit_edge_lengths_on_pairs(const WeightedTree&, const PairSet&, FitCriterion,
                                             const FitOptions&);
template FitResult fit_edge_lengths_on_pairs(const WeightedTree&, const PairSet32&, FitCriterion,
                                             const FitOptions&);
template double pair_fit_objective(const WeightedTree&, const PairSet&, FitCriterion,
                                   const std::vector<double>&);
template double pair_fit_objective(const WeightedTree&, const PairSet32&, FitCriterion,
                                   const std::vector<double>&);

}  // namespace kelvaran
