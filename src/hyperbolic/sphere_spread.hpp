#pragma once

#include <cstdint>
#include <vector>

#include "core/interrupt_check.hpp"

namespace kelvaran {

// `count` unit vectors in `dim` >= 2 dimensions, row-major, the first the axis e_1, the others
// pushed apart to a large smallest pairwise angle. Up to 2 dim of them start on the axes' two
// ends (the cross-polytope: at most 90 degrees apart, as the rows of a Hadamard code give),
// the rest from Gaussian draws of a fixed seed; then, with e_1 held, each step moves every
// vector away from the others by the tangential pull of an inverse power of their distances,
// scaled to a share of the smallest distance, and the set with the largest smallest angle is
// kept. The steps cost O(count^2 dim) each and are capped in total, so past a few thousand
// vectors the draws stay as drawn. Deterministic; O(count dim) memory. `interrupted` is called
// before every step.
std::vector<double> sphere_spread(int dim, std::int32_t count,
                                  const InterruptCheck& interrupted = {});

// The smallest angle, in radians, between two of the `count` unit vectors in `vectors`; pi for
// fewer than two. O(count^2 dim).
double smallest_angle(const std::vector<double>& vectors, int dim);

}  // namespace kelvaran
