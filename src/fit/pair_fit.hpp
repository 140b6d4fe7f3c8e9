#pragma once

#include <vector>

#include "core/weighted_tree.hpp"
#include "fit/edge_fit.hpp"
#include "fit/pair_set.hpp"

namespace kelvaran {

// Non-negative least-squares refit of the edge lengths of `tree` (topology fixed) to the
// distances of a given set of point pairs: the criteria of fit_edge_lengths with the sums over
// these pairs only, and d_min the smallest positive distance among them. Each sweep costs
// O(P + V) (see fit/pair_set_sweep.hpp), so both criteria run descend_by_sweeps (outer steps of
// a model step with the scaled OLS Hessian and an arc search, a sweep each) within
// options.max_passes, stopping early on options.min_progress (the OLS fit's held-out
// distortion on 100,000 10-D points: 0.1454 after 10 passes, 0.1395 after 30). Starts
// from the given lengths (negative ones clamped to 0); edges that no pair crosses keep their
// length. The relative fit converges far faster from the OLS fit on the same pairs than from a
// construction's lengths (at 8,000 points, 200 passes from there reach 1.02x the full fit's
// distortion; 1,000 from the construction do not). Results do not depend on n_threads. Throws
// std::invalid_argument for no pairs, a point id out of range, a pair of a point with itself, a
// NaN, infinite or negative distance, a NaN or infinite length, or options out of range.
// Instantiated for int32 and int64 ids.
template <typename Id>
FitResult fit_edge_lengths_on_pairs(const WeightedTree& tree, const PairSetOf<Id>& pairs,
                                    FitCriterion criterion, const FitOptions& options);

// The criterion over the pairs at the given lengths (one per edge), by one sweep.
template <typename Id>
double pair_fit_objective(const WeightedTree& tree, const PairSetOf<Id>& pairs,
                          FitCriterion criterion, const std::vector<double>& lengths);

}  // namespace kelvaran
