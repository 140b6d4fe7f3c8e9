#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/interrupt_check.hpp"
#include "core/weighted_tree.hpp"
#include "hyperbolic/hyperbolic_tree.hpp"

namespace kelvaran {

enum class HyperbolicModel { poincare, hyperboloid };

// Coordinates of every dense vertex from its polar coordinates about the root, row-major:
// Poincare disk (tanh(r/2) cos a, tanh(r/2) sin a), or hyperboloid (cosh r, sinh r cos a,
// sinh r sin a) with x0^2 - x1^2 - x2^2 = 1; in dim dimensions the direction vector takes the
// place of (cos a, sin a), dim or dim + 1 values per row. O(V dim); exact only where
// float64_exact says so.
std::vector<double> float64_coordinates(const HyperbolicTree& form, HyperbolicModel model,
                                        const InterruptCheck& interrupted = {});

// The vertex pairs float64 exactness is judged on, each once, lower id first: for every
// vertex its (up to) three nearest
// vertices at a positive path length, among the first 32 a walk outwards in order of path
// length reaches. The error bound falls faster than the distance grows, so a vertex's nearest
// vertices are the ones whose float64 distances lose most. Depends only on the tree, not on
// tau. O(V), the walks on up to 8 threads, checking `interrupted` between blocks of them.
std::vector<std::pair<std::int32_t, std::int32_t>> float64_check_pairs(
    const HyperbolicTree& form, const InterruptCheck& interrupted = {});

// The largest over `pairs` of a bound on the relative error of distances computed in float64
// from float64 coordinates, divided by 1e-9; at most 1 means exact in float64. The distances
// are the well-conditioned forms: Poincare 2 asinh(|x - y| / sqrt((1 - |x|^2)(1 - |y|^2))),
// hyperboloid 2 asinh(sqrt(-<x - y, x - y>) / 2) with the Minkowski product; acosh(<x, y>)
// loses relative precision like eps / d^2 for close points on any scale, so no tau holds it
// for short edges. A rounding of each coordinate moves a point at radius r by up to
// cosh^2(r/2) eps in the disk, and each hyperboloid coordinate by eps cosh r, the Minkowski
// square summing dim + 1 such terms. Infinite when a
// vertex rounds onto the disk's boundary or its hyperboloid coordinates overflow.
double float64_error(const HyperbolicTree& form,
                     const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs,
                     const InterruptCheck& interrupted = {});

// The largest tau (to a factor of 2^(1/128)) at which float64_error is at most 1, searched by
// doubling or halving from 1 within [2^-40, 2^40] and then narrowing the bracket by
// interpolating the log of the error, nearly linear in tau; 1 when the
// tree has no positive path length, NaN when no tau in the range is exact. O(V * log range),
// no ancestor tables; each tau's placement (rescaled) and its pairs on up to 8 threads, with
// the same result on any number. These functions call `interrupted` every kStepsPerCheck steps
// of each pass.
double largest_float64_tau(const WeightedTree& tree, std::int32_t root,
                           const InterruptCheck& interrupted = {}, int dim = 2);

// largest_float64_tau and the form at that tau, without the table, as build_hyperbolic_tree
// gives it; no form where the tau is NaN.
struct Float64Scale {
  double tau = 1.0;
  std::optional<HyperbolicTree> form;
};
Float64Scale largest_float64_scale(const WeightedTree& tree, std::int32_t root,
                                   const InterruptCheck& interrupted = {}, int dim = 2);

// largest_float64_tau of the tree the form was built from, hung from the same root, in the
// same dimensions.
double largest_float64_tau(const HyperbolicTree& form, const InterruptCheck& interrupted = {});

// The mean of |d_H / tau - d_T| / d_T over up to `pairs` point pairs with d_T > 0, drawn from a
// fixed seed: the distortion the scale adds to the tree's own; 0 without such pairs.
double added_distortion(const HyperbolicTree& form, std::size_t pairs);

}  // namespace kelvaran
