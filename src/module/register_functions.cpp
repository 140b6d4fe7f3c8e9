/*
 * Binds the shortest-path metric of a graph and the tree construction from a graph or a distance
 * array. The thin wrappers supply raise_pending_signals, so that a long run can respond to Ctrl-C,
 * and they keep the interpreter lock throughout. Distances go back as a flat array, edge weights
 * as a dict.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>

#include "core/graph.hpp"
#include "embedding/treerep_graph.hpp"
#include "metric/graph_metric.hpp"
#include "module/graph_caster.hpp"
#include "module/interrupts.hpp"
#include "module/registrations.hpp"
#include "treerep/treerep.hpp"

namespace kelvaran {
namespace {

namespace py = pybind11;

py::array_t<double, py::array::forcecast> graph_metric(const Graph& graph) {
  const CondensedMatrix metric =
      shortest_path_metric(graph, /*relax_margin=*/0.1, raise_pending_signals);
  // The shape-container constructor takes the item size from the element type; the count
  // constructor reads it from the dtype struct, whose layout changed in numpy 2.
  py::array_t<double, py::array::forcecast> out(
      py::array::ShapeContainer{static_cast<py::ssize_t>(metric.cell_count())});
  // A copy is needed because metric is a local and its storage ends with this function.
  std::copy_n(metric.data(), metric.cell_count(), out.mutable_data());
  return out;
}

using MetricArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Unlike the fit's in-place metric, this array is converted to contiguous float64 when necessary.
// Only the total element count is passed on, so the array's shape is not checked here.
EdgeWeightMap treerep_array(MetricArray metric, std::int32_t N, double tol) {
  return treerep(metric.data(), static_cast<std::size_t>(metric.size()), N, tol,
                 raise_pending_signals);
}

EdgeWeightMap treerep_of_graph(const Graph& G, double tol) {
  return treerep_graph(G, tol, raise_pending_signals);
}

}  // namespace

void register_functions(py::module_& m) {
  m.def("graph_metric", &graph_metric,
        "graph_metric(arg0: __kelvaran_embedding.Graph) -> numpy.ndarray[numpy.float64]\n");
  m.def("treerep_graph", &treerep_of_graph, py::arg("G"), py::arg("tol") = 0.1,
        py::return_value_policy::move,
        "treerep_graph(G: __kelvaran_embedding.Graph, tol: float = 0.1) -> "
        "Dict[Tuple[int, int], float]\n");
  m.def("treerep", &treerep_array, py::arg("metric"), py::arg("N"), py::arg("tol") = 0.1,
        py::return_value_policy::move,
        "treerep(metric: numpy.ndarray[numpy.float64], N: int, tol: float = 0.1) -> "
        "Dict[Tuple[int, int], float]\n");
}

}  // namespace kelvaran
