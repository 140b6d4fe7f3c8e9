#pragma once

#include <vector>

#include "core/weighted_tree.hpp"
#include "fit/edge_fit.hpp"

namespace kelvaran {

// Throw std::invalid_argument for options out of range, or lengths that are not one finite
// value per edge of the tree.
void check_fit_options(const FitOptions& options);
void check_lengths(const WeightedTree& tree, const std::vector<double>& lengths);

}  // namespace kelvaran
