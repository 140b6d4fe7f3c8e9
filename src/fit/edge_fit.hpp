#pragma once

#include <vector>

#include "core/weighted_tree.hpp"

namespace kelvaran {

// What a refit of edge lengths minimises, over all point pairs i < j with d_T the path length
// in the tree and d the input distance:
//   ols       Σ (d_T − d)²
//   relative  Σ w (d_T − d)², w = 1 / max(d, d_min)², d_min the smallest positive distance
//             (w = 1 everywhere when no distance is positive).
enum class FitCriterion { ols, relative };

struct FitOptions {
  // Most sweeps over the point pairs (each one tree walk per source point). The OLS fit needs
  // two whatever the tree: one for the gradient at the given lengths and one for the final
  // objective; its iterations run on O(V) tree recurrences. The relative fit spends one sweep
  // per Hessian product besides those two. (A plain read of the distances, to check them and
  // find d_min, comes first and is not counted.)
  int max_passes = 200;
  // Stops when the scaled projected gradient's squared norm, an estimate of the decrease still
  // to be had, falls below tolerance × objective.
  double tolerance = 1e-10;
  // The pair fit (fit_edge_lengths_on_pairs) also stops when an outer step lowered the
  // objective by less than this share of it (0: never); in [0, 1).
  double min_progress = 0.0;
  // Threads for the sweeps. The result does not depend on it: rows are summed in fixed blocks
  // that are reduced in a fixed order.
  int n_threads = 1;
};

struct FitResult {
  std::vector<double> lengths;     // per edge, in the order of tree.length; all >= 0
  int passes = 0;                  // sweeps over the point pairs used
  int products = 0;                // Hessian products: sweeps for relative (counted in passes too),
                                   // O(V) tree recurrences for OLS
  int iterations = 0;              // projected Newton steps
  double objective = 0.0;          // criterion at `lengths`
  double initial_objective = 0.0;  // criterion at the given lengths (negative ones taken as 0)
};

// Non-negative least-squares refit of the edge lengths of `tree` (topology fixed) to the
// distances in `condensed`, scipy's pdist layout over tree.n_points points, read in place.
// Starts from the given lengths (negative ones clamped to 0), so a tree whose path lengths
// already equal the distances comes back unchanged. Edges that separate no pair of points keep
// their length. Memory O(V) per thread beyond the input; never a pair-by-edge matrix.
// Throws std::invalid_argument for a NaN, infinite or negative distance, a NaN or infinite
// length, or options out of range.
FitResult fit_edge_lengths(const WeightedTree& tree, const double* condensed,
                           FitCriterion criterion, const FitOptions& options);

// The criterion at the given lengths (one per edge), by one sweep over the pairs.
double fit_objective(const WeightedTree& tree, const double* condensed, FitCriterion criterion,
                     const std::vector<double>& lengths);

}  // namespace kelvaran
