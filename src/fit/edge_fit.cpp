#include "fit/edge_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "fit/condensed_sweep.hpp"
#include "fit/descent.hpp"
#include "fit/tree_layout.hpp"

// How the fit works (see also the header).
//
// The tree is laid out as fit/tree_layout.hpp says. Let A be the (pairs × edges) 0/1 matrix of
// which edges lie on which pair's path, W the diagonal of pair weights (1 for OLS). The criterion
// is f(x) = |A x − d|²_W and we need g = Aᵀ W (A x − d) (half its gradient) and products H p with
// H = Aᵀ W A. None of them forms A:
//
// * A sweep (fit/condensed_sweep.hpp) gives g, the weighted diagonal and products for weighted
//   criteria in O(N·V), never forming A.
// * For OLS (W = I) a product needs no sweep: fit/ols_solver.hpp computes it in O(V).
//
// The minimisation over x >= 0 is fit/projected_newton.hpp. The gradient is carried as
// g0 + H (x − x0), never recomputed as Aᵀ W A x − Aᵀ W d, so a fit that is already exact stays
// exact to rounding. Edges that separate no pair (n = 0) have a zero column and keep their
// length.
//
// The two criteria differ in how a Hessian product is had (fit/descent.hpp).

namespace kelvaran {

namespace {

void check_tree(const WeightedTree& tree, const std::vector<double>& lengths) {
  if (lengths.size() != tree.edge_count()) {
    throw std::invalid_argument(
        "lengths must hold one value per edge: " + std::to_string(lengths.size()) + " for " +
        std::to_string(tree.edge_count()) + " edges");
  }
  for (std::size_t e = 0; e < lengths.size(); ++e) {
    if (!std::isfinite(lengths[e])) {
      throw std::invalid_argument("length of edge " + std::to_string(e) + " is not finite");
    }
  }
}

}  // namespace

FitResult fit_edge_lengths(const WeightedTree& tree, const double* condensed,
                           FitCriterion criterion, const FitOptions& options) {
  if (options.max_passes < 1) throw std::invalid_argument("max_passes must be at least 1");
  if (options.n_threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  if (!(options.tolerance >= 0.0)) throw std::invalid_argument("tolerance must be >= 0");
  check_tree(tree, tree.length);
  FitResult result;
  result.lengths = tree.length;
  for (double& l : result.lengths) l = std::max(l, 0.0);
  if (tree.n_points < 2) return result;
  if (condensed == nullptr) throw std::invalid_argument("no distances");

  const double d_min = smallest_positive_distance(condensed, tree.n_points, options.n_threads);
  const TreeLayout L = make_tree_layout(tree);
  const bool weighted = criterion == FitCriterion::relative;
  CondensedSweep sweeper(L, condensed, weighted, d_min, options.n_threads);
  const bool cheap = !weighted || d_min <= 0.0;  // W = I: products by recurrence

  SweepResult first = sweeper.run(SweepKind::gradient, result.lengths);
  Descent d;
  d.passes = 1;
  result.initial_objective = first.sum;
  d.diag = cheap ? ols_diagonal(L) : std::move(first.second);
  d.g = std::move(first.first);
  for (std::size_t e = 0; e < L.e; ++e) {
    if (L.fixed[e]) d.g[e] = 0.0;
  }
  d.f = first.sum;
  d.f_floor = 1e-20 * first.data;
  d.x = std::move(result.lengths);
  if (cheap) {
    descend_ols(L, options.tolerance, d);
  } else {
    descend_by_sweeps(L, L.fixed, sweeper, options.tolerance, options.max_passes, d);
  }
  result.lengths = std::move(d.x);
  result.iterations = d.iterations;
  if (d.f < 0.0) d.f = 0.0;
  if (d.passes < options.max_passes) {
    result.objective = sweeper.run(SweepKind::objective, result.lengths).sum;
    ++d.passes;
  } else {
    result.objective = d.f;
  }
  result.passes = d.passes;
  result.products = d.products;
  return result;
}

double fit_objective(const WeightedTree& tree, const double* condensed, FitCriterion criterion,
                     const std::vector<double>& lengths) {
  check_tree(tree, lengths);
  if (tree.n_points < 2) return 0.0;
  if (condensed == nullptr) throw std::invalid_argument("no distances");
  const double d_min = smallest_positive_distance(condensed, tree.n_points, 1);
  const TreeLayout L = make_tree_layout(tree);
  CondensedSweep sweeper(L, condensed, criterion == FitCriterion::relative, d_min, 1);
  return sweeper.run(SweepKind::objective, lengths).sum;
}

}  // namespace kelvaran
