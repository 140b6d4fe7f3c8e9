/*
 * Throws at the first bad option or edge length, so that a caller such as
 * fit_edge_lengths_on_pairs can stop before it builds a layout or a sweep.
 */
#include "fit/fit_inputs.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kelvaran {

void check_fit_options(const FitOptions& options) {
  if (options.max_passes < 1) throw std::invalid_argument("max_passes must be at least 1");
  if (options.n_threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  // Written as a negated comparison so that NaN, which fails every comparison, is rejected too.
  if (!(options.tolerance >= 0.0)) throw std::invalid_argument("tolerance must be >= 0");
  if (!(options.min_progress >= 0.0 && options.min_progress < 1.0)) {
    throw std::invalid_argument("min_progress must be in [0, 1)");
  }
}

void check_lengths(const WeightedTree& tree, const std::vector<double>& lengths) {
  if (lengths.size() != tree.edge_count()) {
    throw std::invalid_argument(
        "lengths must hold one value per edge: " + std::to_string(lengths.size()) + " for " +
        std::to_string(tree.edge_count()) + " edges");
  }
  // Only finiteness is tested: negative lengths pass, and the pair fit raises them to 0 itself.
  for (std::size_t e = 0; e < lengths.size(); ++e) {
    if (!std::isfinite(lengths[e])) {
      throw std::invalid_argument("length of edge " + std::to_string(e) + " is not finite");
    }
  }
}

}  // namespace kelvaran
