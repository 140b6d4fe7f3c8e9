/*
 * Exposes neighbour joining to Python. The binding checks the distance array, runs the join on the
 * array's own memory with the interpreter lock released, then copies the edges and lengths into
 * new numpy arrays once the lock is held again.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

#include "module/core_registrations.hpp"
#include "module/interpreter_lock.hpp"
#include "module/interrupts.hpp"
#include "nj/neighbour_joining.hpp"

namespace kelvaran {

namespace py = pybind11;

// The metric is taken as a plain py::array because an array_t parameter could silently convert a
// list or a float32 array into a copy, doubling the memory for a large input.
void register_nj(py::module_& m) {
  m.def(
      "neighbour_joining",
      [](std::int32_t n_points, const py::array& metric, int n_threads) {
        // The type, dimension and layout tests together make the raw pointer read below valid: a
        // strided view such as x[::2] is refused, since its elements are not adjacent.
        if (!py::isinstance<py::array_t<double>>(metric) || metric.ndim() != 1 ||
            !(metric.flags() & py::array::c_style)) {
          throw std::invalid_argument(
              "metric must be a one-dimensional C-contiguous float64 array (it is read in "
              "place)");
        }
        NeighbourJoiningOptions options;
        options.n_threads = n_threads;
        options.interrupt = released_lock_signal_check();
        JoinedTree tree;
        {
          const ReleasedLock release;
          tree = neighbour_joining(n_points, static_cast<const double*>(metric.data()),
                                   static_cast<std::size_t>(metric.shape(0)), options);
        }
        const auto edges = static_cast<py::ssize_t>(tree.lengths.size());
        // No base object is passed, so numpy copies the data and the arrays do not depend on tree,
        // which dies on return. The pairs lie flat as u0, v0, u1, v1, which is the row order of an
        // (E, 2) array.
        py::array_t<std::int64_t> pairs(std::vector<py::ssize_t>{edges, 2}, tree.pairs.data());
        py::array_t<double> lengths(std::vector<py::ssize_t>{edges}, tree.lengths.data());
        return py::make_tuple(pairs, lengths);
      },
      py::arg("n_points"), py::arg("metric"), py::arg("n_threads") = 1,
      "Classic neighbour joining (Q = (n - 2) d(i, j) - r(i) - r(j), ties to the lowest pair) "
      "on condensed float64 distances (scipy pdist layout), read in place, searched through "
      "top-hit lists of ceil(sqrt(N)) partners per node. Returns (edges, lengths): an (E, 2) "
      "int64 array, u < v ascending, over points 0..n_points-1 (the leaves) and internal "
      "vertices n_points..2*n_points-3, and E float64 lengths >= 0, as fit_edge_lengths and "
      "Tree.from_arrays take them. The tree does not depend on n_threads. Memory: one N x N "
      "float64 matrix beside the input. The interpreter lock is released and Ctrl-C stops the "
      "run. Raises ValueError for n_points < 1, a metric of the wrong size or type, NaN, "
      "infinite or negative distances, n_threads < 1, or more memory than is available.");
}

}  // namespace kelvaran
