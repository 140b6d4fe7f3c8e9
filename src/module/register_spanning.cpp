/*
 * Exposes spanning trees of compressed graphs to Python. spanning() has compressed() check the
 * arrays and copy them into a CompressedGraph, picks a root if none is given, builds the tree with
 * the interpreter lock released, and has tree_arrays() copy it into numpy arrays. Both helpers
 * work on numpy data and so run on either side of the release, never inside it.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "module/core_registrations.hpp"
#include "module/interpreter_lock.hpp"
#include "module/interrupts.hpp"
#include "spanning/spanning_tree.hpp"

namespace kelvaran {
namespace {

namespace py = pybind11;

using Offsets = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Targets = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Weights = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Checks the shapes and the vertex count, then copies the entries as given. The graph owns its
// data, so the arrays are not read again once the lock is released.
CompressedGraph compressed(const Offsets& offsets, const Targets& targets,
                           const std::optional<Weights>& weights) {
  // N vertices need N + 1 offsets, so two entries are the least that describe a vertex: [0, 0] is
  // one vertex without edges.
  if (offsets.ndim() != 1 || offsets.size() < 2) {
    throw std::invalid_argument("offsets must be a 1-D array of N + 1 positions, N >= 1");
  }
  if (targets.ndim() != 1) throw std::invalid_argument("targets must be a 1-D array");
  // Compared in the wider type, before the cast below could wrap the count.
  if (offsets.size() - 1 > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("too many vertices");
  }
  CompressedGraph g;
  g.n = static_cast<std::int32_t>(offsets.size() - 1);
  g.offset.assign(offsets.data(), offsets.data() + offsets.size());
  g.target.assign(targets.data(), targets.data() + targets.size());
  // With None the weight vector stays empty, which is how an unweighted graph is passed on.
  if (weights) {
    if (weights->ndim() != 1) throw std::invalid_argument("weights must be a 1-D array");
    g.weight.assign(weights->data(), weights->data() + weights->size());
  }
  return g;
}

// Needs the lock held. The root is returned as well, because a caller who left it out has no other
// way to learn which vertex was chosen.
py::tuple tree_arrays(const SpanningTree& t) {
  const auto edges = static_cast<py::ssize_t>(t.length.size());
  py::array_t<std::int64_t> pairs({edges, py::ssize_t{2}});
  // An explicit shape container builds the array from a shape rather than from a bare count.
  py::array_t<double> lengths(py::array::ShapeContainer{edges});
  std::copy(t.pairs.begin(), t.pairs.end(), pairs.mutable_data());
  std::copy(t.length.begin(), t.length.end(), lengths.mutable_data());
  return py::make_tuple(pairs, lengths, t.root);
}

py::tuple spanning(const Offsets& offsets, const Targets& targets,
                   const std::optional<Weights>& weights, std::optional<std::int32_t> root,
                   double lambda) {
  const CompressedGraph g = compressed(offsets, targets, weights);
  SpanningTree t;
  {
    const ReleasedLock unlocked;
    const InterruptCheck check = released_lock_signal_check();
    // The central vertex is searched for only when root is None; a root of 0 is a real choice,
    // because the optional is tested and not its value. One interrupt check covers both the search
    // and the build.
    t = spanning_tree(g, root ? *root : central_vertex(g, 8, check), lambda, check);
  }
  return tree_arrays(t);
}

}  // namespace

// An omitted weights or root arrives as None and becomes an empty optional, which relies on the
// pybind11/stl.h include.
void register_spanning(py::module_& m) {
  m.def("spanning_tree", &spanning, py::arg("offsets"), py::arg("targets"),
        py::arg("weights") = py::none(), py::arg("root") = py::none(), py::arg("lam") = 0.02,
        "A spanning tree of a connected graph in compressed form (the edges of v at "
        "targets[offsets[v]:offsets[v+1]], with weights beside them for a weighted graph; each "
        "entry an undirected edge). lam default 0.02: on WordNet nouns MAP 0.9903 at distortion "
        "0.095 (bench/spanning.py). lam infinite: the breadth-first tree from root (the "
        "shortest-path tree when weighted); else the maximum spanning tree for 1/deg(u) + "
        "1/deg(v) plus lam * (subtree size) on that tree's edges. root: default a vertex of low "
        "eccentricity, found from the centre of a double sweep. Returns (pairs, lengths, root): "
        "an (E, 2) int64 array, ascending, and E float64 lengths (weights, or 1). The lock is "
        "released.");
}

}  // namespace kelvaran
