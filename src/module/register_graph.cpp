#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>

#include "core/graph.hpp"
#include "module/graph_caster.hpp"
#include "module/registrations.hpp"

namespace kelvaran {

// `self` is taken by reference, not through a member-function pointer: the binding library
// would hand a None `self` (Graph.add_edge(None, 1, 2)) to a member pointer as nullptr, while
// a reference refuses it with TypeError.
void register_graph(pybind11::module_& m) {
  using Id = std::int32_t;
  pybind11::class_<Graph>(m, "Graph")
      .def(pybind11::init<>(), "__init__(self: __kelvaran_embedding.Graph) -> None\n")
      .def(
          "add_edge", [](Graph& g, Id u, Id v) { g.add_edge(u, v); },
          "add_edge(self: __kelvaran_embedding.Graph, arg0: int, arg1: int) -> None\n")
      .def(
          "adj_list", [](const Graph& g) { return g.adj_list(); },
          "adj_list(self: __kelvaran_embedding.Graph) -> Dict[int, List[int]]\n")
      .def(
          "remove_edge", [](Graph& g, Id u, Id v) { g.remove_edge(u, v); },
          "remove_edge(self: __kelvaran_embedding.Graph, arg0: int, arg1: int) -> None\n")
      .def(
          "retract", [](Graph& g, Id u, Id v) { g.retract(u, v); },
          "retract(self: __kelvaran_embedding.Graph, arg0: int, arg1: int) -> None\n")
      .def(
          "remove_vertex", [](Graph& g, Id v) { g.remove_vertex(v); },
          "remove_vertex(self: __kelvaran_embedding.Graph, arg0: int) -> None\n");
}

}  // namespace kelvaran
