/*
 * Exposes a tree check to Python that builds the WeightedTree and keeps only its vertex count.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/weighted_tree.hpp"
#include "module/core_registrations.hpp"
#include "module/tree_arrays.hpp"

namespace kelvaran {

namespace py = pybind11;

// The build itself is the check: a fault surfaces as an exception. The lock stays held, as
// tree_from_arrays requires.
void register_trees(py::module_& m) {
  m.def(
      "check_tree",
      [](std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths) {
        const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
        return tree.vertex_count();
      },
      py::arg("n_points"), py::arg("edges"), py::arg("lengths"),
      "Validates a tree given as an (E, 2) int64 edge array and E lengths; returns its vertex "
      "count. Raises ValueError naming the fault.");
}

}  // namespace kelvaran
