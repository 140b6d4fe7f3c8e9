#include "fit/edge_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "fit/condensed_sweep.hpp"
#include "fit/descent.hpp"
#include "fit/fit_inputs.hpp"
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

FitResult fit_edge_lengths(const WeightedTree& tree, const double* condensed,
                           FitCriterion criterion, const FitOptions& options) {
  check_fit_options(options);
  check_lengths(tree, tree.length);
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
  std::vector<double> diag = cheap ? ols_diagonal(L) : std::move(first.second);
  Descent d = start_descent(std::move(result.lengths), first, std::move(diag), L.fixed);
  if (cheap) {
    descend_ols(L, options.tolerance, d);
  } else {
    descend_by_sweeps(L, L.fixed, sweeper, options.tolerance, options.max_passes,
                      /*cg_products=*/3, d);
  }
  return finish_descent(sweeper, d, first.sum, options.max_passes);
}

double fit_objective(const WeightedTree& tree, const double* condensed, FitCriterion criterion,
                     const std::vector<double>& lengths) {
  check_lengths(tree, lengths);
  if (tree.n_points < 2) return 0.0;
  if (condensed == nullptr) throw std::invalid_argument("no distances");
  const double d_min = smallest_positive_distance(condensed, tree.n_points, 1);
  const TreeLayout L = make_tree_layout(tree);
  CondensedSweep sweeper(L, condensed, criterion == FitCriterion::relative, d_min, 1);
  return sweeper.run(SweepKind::objective, lengths).sum;
}

}  // namespace kelvaran
