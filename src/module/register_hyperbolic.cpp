/*
 * Exposes hyperbolic tree embeddings to Python as a read-only class and module functions. Inputs
 * are turned into C++ vectors or a WeightedTree while the interpreter lock is held, the long
 * computations mostly run with it released, and results are copied into new numpy arrays once it
 * is held again. Vertices have two numberings: root and the distance methods use original ids,
 * which dense_vertex turns into the dense index the computations take, while coordinates and
 * parents give one row per dense index and the vertices property maps those back. A
 * std::invalid_argument thrown on the way reaches Python as ValueError.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hyperbolic/float64_coordinates.hpp"
#include "hyperbolic/hyperbolic_tree.hpp"
#include "hyperbolic/sphere_spread.hpp"
#include "module/core_registrations.hpp"
#include "module/interpreter_lock.hpp"
#include "module/interrupts.hpp"
#include "module/tree_arrays.hpp"

namespace kelvaran {

namespace py = pybind11;

namespace {

using IdArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double>;

// The shape-container constructor takes the item size from the element type; the count
// constructor reads it from the dtype struct, whose layout changed in numpy 2.
template <typename T>
py::array_t<T> new_array(std::size_t count) {
  // The elements start uninitialised, so each caller has to write all count of them before the
  // array goes to Python.
  return py::array_t<T>(py::array::ShapeContainer{static_cast<py::ssize_t>(count)});
}

// Translates the caller's original ids into dense indices, keeping order and duplicates; an empty
// array gives an empty vector.
std::vector<std::int32_t> dense_ids(const HyperbolicTree& form, const IdArray& ids) {
  if (ids.ndim() != 1) throw std::invalid_argument("vertex ids must be a 1-d array");
  std::vector<std::int32_t> out(static_cast<std::size_t>(ids.shape(0)));
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = dense_vertex(form, ids.data()[k]);
  return out;
}

// Pairs u and v element by element, not as a cross product: u = [3, 5] and v = [7, 9] give the
// distances of (3, 7) and (5, 9). Distance is called with the form and two dense indices, which
// lets the hyperbolic and the tree distances share this loop.
template <typename Distance>
DoubleArray pairwise(const HyperbolicTree& form, const IdArray& u, const IdArray& v,
                     Distance distance) {
  const std::vector<std::int32_t> a = dense_ids(form, u);
  const std::vector<std::int32_t> b = dense_ids(form, v);
  // Without this check a shorter v would be read past its end in the loop below.
  if (a.size() != b.size()) throw std::invalid_argument("u and v must have the same length");
  DoubleArray out = new_array<double>(a.size());
  double* d = out.mutable_data();
  // The lock stays held through this loop, hence the held-lock form of the check.
  const InterruptCheck interrupted = held_lock_signal_check();
  for (std::size_t k = 0; k < a.size(); ++k) {
    check_every(interrupted, k);
    d[k] = distance(form, a[k], b[k]);
  }
  return out;
}

// Copies into memory numpy owns, so the vector may die when the caller returns. It creates a
// Python object and therefore needs the lock held.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& values) {
  py::array_t<T> out = new_array<T>(values.size());
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// The match is exact and case-sensitive; any other name becomes a ValueError that quotes it.
HyperbolicModel model_named(const std::string& name) {
  if (name == "poincare") return HyperbolicModel::poincare;
  if (name == "hyperboloid") return HyperbolicModel::hyperboloid;
  throw std::invalid_argument("model must be 'poincare' or 'hyperboloid'; got '" + name + "'");
}

py::array_t<double> coordinates(const HyperbolicTree& f, const std::string& name) {
  // Resolved before the lock is released, so that a wrong name fails without any coordinates being
  // computed.
  const HyperbolicModel model = model_named(name);
  std::vector<double> x;
  {
    // The braces end the release before the numpy array below is created, which needs the lock.
    const ReleasedLock release;
    x = float64_coordinates(f, model, released_lock_signal_check());
  }
  // The hyperboloid model has one coordinate more than the dimension: 5 vertices in dim 2 make a
  // (5, 2) Poincare array but a (5, 3) hyperboloid one. This width must agree with the row length
  // of x, which is copied flat.
  const py::ssize_t width = model == HyperbolicModel::poincare ? f.dim : f.dim + 1;
  py::array_t<double> out({static_cast<py::ssize_t>(f.vertex_count()), width});
  std::copy(x.begin(), x.end(), out.mutable_data());
  return out;
}

}  // namespace

// The class is registered before the functions so that the signature of build_hyperbolic can show
// its Python name. It is given no init, so Python code gets a form from build_hyperbolic rather
// than by calling the class.
void register_hyperbolic(py::module_& m) {
  py::class_<HyperbolicTree>(m, "HyperbolicForm",
                             "Sarkar's embedding of a tree in the hyperbolic plane, held as "
                             "distances and angles between each vertex and its ancestors.")
      .def_readonly("tau", &HyperbolicTree::tau)
      .def_readonly("dim", &HyperbolicTree::dim)
      .def_property_readonly(
          "root",
          [](const HyperbolicTree& f) { return f.original_id[static_cast<std::size_t>(f.root)]; })
      .def_readonly("n_points", &HyperbolicTree::n_points)
      .def_property_readonly("height",
                             [](const HyperbolicTree& f) {
                               // The result of max_element is dereferenced, which requires
                               // tree_depth to be non-empty.
                               return *std::max_element(f.tree_depth.begin(), f.tree_depth.end());
                             })
      .def_property_readonly("vertices",
                             [](const HyperbolicTree& f) {
                               // Entry k is the original id of dense vertex k, which is what ties
                               // a row of coordinates or parents to the caller's own numbering.
                               auto out = new_array<std::int64_t>(f.original_id.size());
                               std::copy(f.original_id.begin(), f.original_id.end(),
                                         out.mutable_data());
                               return out;
                             })
      .def_readonly(
          "float64_exact", &HyperbolicTree::float64_exact,
          "Whether float64 coordinates of both models keep every vertex inside the disk and "
          "pair distances within 1e-9 relative of the exact ones.")
      .def_property_readonly(
          "added_distortion",
          [](const HyperbolicTree& f) {
            // The lock is back when the lambda returns, before the binding layer turns the double
            // into a Python float. Each read of the property runs the sampling call again.
            const ReleasedLock release;
            return added_distortion(f, 2000);
          },
          "Mean |d_H / tau - d_T| / d_T over 2,000 point pairs drawn from a fixed seed.")
      .def(
          "largest_float64_tau",
          [](const HyperbolicTree& f) {
            const ReleasedLock release;
            return largest_float64_tau(f, released_lock_signal_check());
          },
          "largest_float64_tau of the form's tree and root.")
      .def("coordinates", &coordinates, py::arg("model"),
           "float64 coordinates of every dense vertex: (V, dim) Poincare or (V, dim + 1) "
           "hyperboloid rows, exact where float64_exact holds.")
      .def(
          "distance",
          [](const HyperbolicTree& f, std::int64_t u, std::int64_t v) {
            // Takes original ids, unlike the rows of coordinates and parents, which go by dense
            // index.
            return hyperbolic_distance(f, dense_vertex(f, u), dense_vertex(f, v));
          },
          py::arg("u"), py::arg("v"))
      .def(
          "pair_distances",
          [](const HyperbolicTree& f, const IdArray& u, const IdArray& v) {
            return pairwise(f, u, v, hyperbolic_distance);
          },
          py::arg("u"), py::arg("v"))
      .def(
          "tree_distances",
          [](const HyperbolicTree& f, const IdArray& u, const IdArray& v) {
            // Same pairing and id translation as pair_distances, so the two results can be
            // compared entry by entry.
            return pairwise(f, u, v, tree_distance);
          },
          py::arg("u"), py::arg("v"))
      .def(
          "point_distances",
          [](const HyperbolicTree& f, unsigned threads) {
            // Declared outside the block so that it outlives the release and can be copied into
            // numpy with the lock held.
            std::vector<double> d;
            {
              const ReleasedLock release;
              d = point_distances(f, threads, released_lock_signal_check());
            }
            return to_array(d);
          },
          py::arg("threads") = 0)
      .def(
          "map_score",
          [](const HyperbolicTree& f, std::vector<std::int32_t> rows,
             std::vector<std::size_t> offset, std::vector<std::int32_t> neighbour,
             unsigned threads) {
            // The binding layer has already converted the three sequences into C++ vectors, so
            // nothing below touches a Python object while the lock is released.
            const ReleasedLock release;
            return mean_average_precision(f, rows, offset, neighbour, threads,
                                          released_lock_signal_check());
          },
          py::arg("rows"), py::arg("offset"), py::arg("neighbour"), py::arg("threads") = 0)
      .def(
          "parents",
          [](const HyperbolicTree& f) {
            const ParentEdges edges = parent_edges(f);
            py::array_t<double> direction = to_array<double>(edges.direction);
            // The directions arrive as one flat run. In dim 2 that is already one angle per
            // vertex; in dim 3, 4 vertices give 12 numbers that become a (4, 3) array.
            if (f.dim > 2) direction = direction.reshape({f.vertex_count(), f.dim});
            return py::make_tuple(to_array<std::int32_t>(edges.parent),
                                  to_array<std::int32_t>(edges.depth),
                                  to_array<double>(edges.length), direction);
          },
          "(parent, depth, length, direction) per dense vertex: the parent (-1 for the root), "
          "the depth in edges, the scaled edge length to the parent and the direction of the "
          "vertex seen from its parent, in the parent's frame: an angle, or in more than two "
          "dimensions a (V, dim) array of unit vectors, the vertex's frame the parent's carried "
          "along the edge by parallel transport.");

  m.def(
      "build_hyperbolic",
      [](std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths,
         std::optional<double> tau, std::optional<std::int64_t> root, int dim) {
        // Must come before the release, because tree_from_arrays reads numpy arrays and polls for
        // signals with the lock held. The tree it returns is plain C++ data, usable without the
        // lock.
        const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
        const ReleasedLock release;
        return embed_in_hyperbolic_plane(tree, tau, root, released_lock_signal_check(), dim);
      },
      py::arg("n_points"), py::arg("edges"), py::arg("lengths"), py::arg("tau") = py::none(),
      py::arg("root") = py::none(), py::arg("dim") = 2,
      "The hyperbolic form of a tree given as an (E, 2) int64 edge array and E lengths, in "
      "dim dimensions (2 up to a limit its error names). root: "
      "an original vertex id, default the tree's centre; tau: default the largest tau whose "
      "float64 coordinates are exact (largest_float64_tau), or where none is, the smallest "
      "power of two whose added mean distortion on 2,000 sampled point pairs is below 1e-3. "
      "The lock is released and Ctrl-C stops it.");
  m.def(
      "sphere_spread",
      [](int dim, std::int32_t count) {
        // Checked here so that a negative count or a dimension out of range is refused before any
        // work; a count of 0 is allowed and gives an array of shape (0, dim).
        if (dim < 2 || dim > kMaxHyperbolicDim || count < 0) {
          throw std::invalid_argument("sphere_spread needs 2 <= dim <= " +
                                      std::to_string(kMaxHyperbolicDim) + " and count >= 0");
        }
        std::vector<double> x = sphere_spread(dim, count);
        // The flat vector must hold count * dim values for this to succeed: count 4 in dim 3 turns
        // 12 numbers into 4 rows of 3.
        return to_array(x).reshape(
            {static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(dim)});
      },
      py::arg("dim"), py::arg("count"),
      "The (count, dim) unit vectors a vertex of that many non-zero edges spreads them along "
      "in dim > 2 dimensions, before they are turned onto its parent's direction.");
  m.def(
      "largest_float64_tau",
      [](std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths,
         std::optional<std::int64_t> root, int dim) {
        const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
        const ReleasedLock release;
        const InterruptCheck interrupted = released_lock_signal_check();
        // An explicit root is an original id and has to be translated, whereas tree_centre's
        // result is passed on as it is. Both run with the lock released, and the same interrupt
        // check serves the centre search and the tau search.
        const std::int32_t at = root ? dense_vertex(tree, *root) : tree_centre(tree, interrupted);
        return largest_float64_tau(tree, at, interrupted, dim);
      },
      py::arg("n_points"), py::arg("edges"), py::arg("lengths"), py::arg("root") = py::none(),
      py::arg("dim") = 2,
      "The largest tau (to 0.6%) at which float64 coordinates of the tree hung from root "
      "(default its centre) are exact; NaN when none in [2**-40, 2**40] is.");
}

}  // namespace kelvaran
