#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fit/edge_fit.hpp"
#include "module/core_registrations.hpp"
#include "module/interpreter_lock.hpp"
#include "module/tree_arrays.hpp"

namespace kelvaran {

namespace py = pybind11;

namespace {

FitCriterion parse_criterion(const std::string& name) {
  if (name == "ols") return FitCriterion::ols;
  if (name == "relative") return FitCriterion::relative;
  throw std::invalid_argument("criterion must be 'ols' or 'relative', not '" + name + "'");
}

// The condensed distances, read in place: a one-dimensional C-contiguous float64 array of
// n(n-1)/2 values. Anything else is refused rather than copied.
const double* condensed_in_place(const py::array& metric, std::int32_t n_points) {
  if (!py::isinstance<py::array_t<double>>(metric) || metric.ndim() != 1 ||
      !(metric.flags() & py::array::c_style)) {
    throw std::invalid_argument(
        "metric must be a one-dimensional C-contiguous float64 array (it is read in place)");
  }
  const auto n = static_cast<py::ssize_t>(n_points);
  const py::ssize_t pairs = n * (n - 1) / 2;
  if (metric.shape(0) != pairs) {
    throw std::invalid_argument("metric holds " + std::to_string(metric.shape(0)) +
                                " distances, but " + std::to_string(n_points) + " points need " +
                                std::to_string(pairs));
  }
  return static_cast<const double*>(metric.data());
}

}  // namespace

void register_fit(py::module_& m) {
  m.def(
      "fit_edge_lengths",
      [](std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths,
         const py::array& metric, const std::string& criterion, int max_passes, int n_threads,
         double tolerance) {
        const FitCriterion c = parse_criterion(criterion);
        const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
        const double* d = condensed_in_place(metric, n_points);
        FitOptions options;
        options.max_passes = max_passes;
        options.n_threads = n_threads;
        options.tolerance = tolerance;
        FitResult result;
        {
          const ReleasedLock release;
          result = fit_edge_lengths(tree, d, c, options);
        }
        // a new array that owns a copy of the lengths
        py::array_t<double> out(
            std::vector<py::ssize_t>{static_cast<py::ssize_t>(result.lengths.size())},
            result.lengths.data());
        return py::make_tuple(out, result.passes, result.objective);
      },
      py::arg("n_points"), py::arg("edges"), py::arg("lengths"), py::arg("metric"),
      py::arg("criterion") = "ols", py::arg("max_passes") = FitOptions{}.max_passes,
      py::arg("n_threads") = 1, py::arg("tolerance") = FitOptions{}.tolerance,
      "Refits the edge lengths of a fixed tree to condensed distances by non-negative least "
      "squares, starting from the given lengths. edges: (E, 2) int64 over points "
      "0..n_points-1 and other (Steiner) vertices; lengths: E float64; metric: condensed "
      "float64 distances (scipy pdist layout), read in place. criterion 'ols' minimises "
      "sum (d_T - d)^2, 'relative' sum w (d_T - d)^2 with w = 1 / max(d, d_min)^2. Returns "
      "(new_lengths, passes, objective). Raises ValueError for NaN, infinite or negative "
      "distances, a metric of the wrong size or type, or a malformed tree.");
}

}  // namespace kelvaran
