#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/random_source.hpp"
#include "metric/tree_distances.hpp"
#include "module/core_registrations.hpp"
#include "module/interrupts.hpp"
#include "module/tree_arrays.hpp"
#include "treerep/construction.hpp"
#include "treerep/treerep.hpp"

namespace kelvaran {
namespace {

namespace py = pybind11;

using Metric = py::array_t<double, py::array::c_style | py::array::forcecast>;

int thread_count(int threads) {
  if (threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  return threads;
}

// The seeded construction: a run with its own engine, the interpreter lock released. The
// argument keeps the metric array alive for the call, and the run reads it in place.
py::tuple construct(const Metric& metric, std::int32_t n, double tol, std::uint64_t seed,
                    bool parallel) {
  if (seed > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("seed must lie in [0, 2**32)");
  }
  check_condensed_size(static_cast<std::size_t>(metric.size()), n);
  EdgeWeightMap edges;
  {
    const py::gil_scoped_release unlocked;
    RandomEngine rng(static_cast<std::uint32_t>(seed));
    edges = Construction(n, metric.data(), tol, rng,
                         parallel ? Partition::four_workers_on_long_lists : Partition::one_thread,
                         released_lock_signal_check())
                .run();
  }
  py::array_t<std::int64_t> pairs({static_cast<py::ssize_t>(edges.size()), py::ssize_t{2}});
  py::array_t<double> lengths(py::array::ShapeContainer{static_cast<py::ssize_t>(edges.size())});
  auto p = pairs.mutable_unchecked<2>();
  auto l = lengths.mutable_unchecked<1>();
  py::ssize_t k = 0;
  for (const auto& [key, length] : edges) {
    p(k, 0) = key.first;
    p(k, 1) = key.second;
    l(k) = length;
    ++k;
  }
  return py::make_tuple(pairs, lengths);
}

py::tuple distortion(std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths,
                     const Metric& metric, int threads) {
  const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
  if (n_points < 2) throw std::invalid_argument("a distortion needs at least 2 points");
  check_condensed_size(static_cast<std::size_t>(metric.size()), n_points);
  DistortionSummary s{};
  {
    const py::gil_scoped_release unlocked;
    s = tree_distortion(tree, metric.data(), thread_count(threads), released_lock_signal_check());
  }
  return py::make_tuple(s.average, s.maximum, s.l1, s.linf);
}

py::array_t<double> point_distances(std::int32_t n_points, const EdgeArray& edges,
                                    const LengthArray& lengths, int threads) {
  const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
  const auto n = static_cast<std::size_t>(n_points);
  const std::size_t cells = n * (n - 1) / 2;
  py::array_t<double> out(py::array::ShapeContainer{static_cast<py::ssize_t>(cells)});
  double* data = out.mutable_data();
  {
    const py::gil_scoped_release unlocked;
    tree_point_distances(tree, data, thread_count(threads), released_lock_signal_check());
  }
  return out;
}

}  // namespace

void register_construction(py::module_& m) {
  m.def("construct", &construct, py::arg("metric"), py::arg("n"), py::arg("tol"),
        py::arg("seed"), py::arg("parallel") = false,
        "The construction on condensed distances with its own MT19937 engine seeded with "
        "`seed`; returns (edges, lengths) as an (E, 2) int64 array and E float64 lengths, "
        "edges ascending. The interpreter lock is released while it runs; the array is read in "
        "place, so writing to it meanwhile is the caller's race. The result depends on "
        "(metric, tol, seed) alone; `parallel` starts four partition workers for long point "
        "lists, with the same result.");
  m.def("tree_distortion", &distortion, py::arg("n_points"), py::arg("edges"),
        py::arg("lengths"), py::arg("metric"), py::arg("n_threads") = 1,
        "(average, maximum, l1, linf) of the tree's path lengths against condensed distances "
        "over all point pairs, streamed without an N x N array; the lock is released.");
  m.def("tree_point_distances", &point_distances, py::arg("n_points"), py::arg("edges"),
        py::arg("lengths"), py::arg("n_threads") = 1,
        "Condensed path lengths between the tree's points; the lock is released.");
}

}  // namespace kelvaran
