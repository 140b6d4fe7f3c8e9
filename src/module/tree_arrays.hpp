#pragma once

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "core/weighted_tree.hpp"
#include "module/interrupts.hpp"

namespace kelvaran {

// Trees cross into kelvaran._core as an (E, 2) int64 array of edges and E float64 lengths.
using EdgeArray =
    pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;
using LengthArray =
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

// Called with the interpreter lock held; Ctrl-C stops it.
inline WeightedTree tree_from_arrays(std::int32_t n_points, const EdgeArray& edges,
                                     const LengthArray& lengths) {
  if (edges.ndim() != 2 || edges.shape(1) != 2) {
    throw std::invalid_argument("edges must be an (E, 2) array");
  }
  if (lengths.ndim() != 1 || lengths.shape(0) != edges.shape(0)) {
    throw std::invalid_argument("lengths must hold one value per edge");
  }
  const auto count = static_cast<std::size_t>(edges.shape(0));
  std::vector<std::int64_t> u(count), v(count);
  const std::int64_t* e = edges.data();
  for (std::size_t k = 0; k < count; ++k) {
    u[k] = e[2 * k];
    v[k] = e[2 * k + 1];
  }
  return make_weighted_tree(n_points, u.data(), v.data(), lengths.data(), count,
                            held_lock_signal_check());
}

}  // namespace kelvaran
