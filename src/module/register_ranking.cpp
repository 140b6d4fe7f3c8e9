/*
 * Exposes to Python the mean average precision of a graph ranked by a tree's path lengths.
 * map_score checks and copies the arrays with the interpreter lock held, computes with it
 * released, and packs the four result fields into a tuple after taking it back.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "module/core_registrations.hpp"
#include "module/interpreter_lock.hpp"
#include "module/interrupts.hpp"
#include "module/tree_arrays.hpp"
#include "ranking/mean_average_precision.hpp"

namespace kelvaran {
namespace {

namespace py = pybind11;

using Offsets = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Targets = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// The neighbour lists arrive as compressed adjacency: offsets [0, 2, 3] with targets [1, 2, 0]
// give point 0 the neighbours 1 and 2, and point 1 the neighbour 0.
py::tuple map_score(std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths,
                    const Offsets& offsets, const Targets& targets, std::size_t sample,
                    std::uint64_t seed, unsigned threads) {
  if (offsets.ndim() != 1 || targets.ndim() != 1) {
    throw std::invalid_argument("offsets and targets must be 1-D arrays");
  }
  // The seed is accepted as 64 bits so that 2**32 gets this message instead of being cut to 0 by
  // the narrowing cast below.
  if (seed > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("seed must lie in [0, 2**32)");
  }
  const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
  // Copied so that the computation owns its input: other Python threads may write to the arrays
  // while the lock is released.
  const std::vector<std::int64_t> offset(offsets.data(), offsets.data() + offsets.size());
  const std::vector<std::int32_t> target(targets.data(), targets.data() + targets.size());
  MapScore s;
  {
    const ReleasedLock unlocked;
    s = tree_mean_average_precision(tree, offset, target, sample, static_cast<std::uint32_t>(seed),
                                    threads, released_lock_signal_check());
  }
  // Building the tuple creates Python objects, so it has to follow the block that releases the
  // lock.
  return py::make_tuple(s.mean, s.standard_error, s.rows, s.eligible);
}

}  // namespace

// The defaults ask for sample 0, which stands for all eligible rows, on one thread.
void register_ranking(py::module_& m) {
  m.def("tree_map_score", &map_score, py::arg("n_points"), py::arg("edges"), py::arg("lengths"),
        py::arg("offsets"), py::arg("targets"), py::arg("sample") = 0, py::arg("seed") = 0,
        py::arg("n_threads") = 1,
        "(mean, standard_error, rows, eligible): the mean average precision of the graph "
        "over the points (neighbours of point u at targets[offsets[u]:offsets[u+1]]) ranked "
        "by the tree's path lengths, ties against the neighbour. sample 0 or at least the "
        "eligible rows: every point with a neighbour, standard error 0; else that many rows "
        "drawn from MT19937 seeded with seed, with the standard error of their mean "
        "(finite-population corrected). The same result on any n_threads; the lock is "
        "released and Ctrl-C stops it.");
}

}  // namespace kelvaran
