/*
 * Converts Python-side descriptions of a distance source into C++ ones: coordinates() checks an
 * (N, d) array and uses point_count() and point_metric() for its size and metric name.
 */
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "metric/distance_sources.hpp"

namespace kelvaran {

// Distance sources cross into kelvaran._core as float64 arrays (coordinates, condensed or
// square distances) or as a graph's compressed adjacency (int64 offsets, int32 targets).
using Metric = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using Offsets =
    pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;
using Targets =
    pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// The limit is half the int32 range, so twice the count still fits: 2 * 1073741823 = 2147483646.
// The test is made on the wide type, before the cast could wrap.
inline std::int32_t point_count(pybind11::ssize_t n) {
  if (n > std::numeric_limits<std::int32_t>::max() / 2) {
    throw std::invalid_argument("too many points: at most 1073741823");
  }
  return static_cast<std::int32_t>(n);
}

// Exact, case-sensitive match; an unknown name is quoted in the error.
inline PointMetric point_metric(const std::string& name) {
  if (name == "euclidean") return PointMetric::euclidean;
  if (name == "cosine") return PointMetric::cosine;
  if (name == "manhattan") return PointMetric::manhattan;
  throw std::invalid_argument("metric must be 'euclidean', 'cosine' or 'manhattan'; got '" + name +
                              "'");
}

inline CoordinateSource coordinates(const Metric& x, const std::string& metric) {
  // Has to come first, since shape(1) exists only for an array of two or more dimensions.
  if (x.ndim() != 2) throw std::invalid_argument("coordinates must be an (N, d) array");
  if (x.shape(1) > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("too many coordinates per point");
  }
  return CoordinateSource(x.data(), point_count(x.shape(0)), static_cast<std::int32_t>(x.shape(1)),
                          point_metric(metric));
}

}  // namespace kelvaran
