/*
 * Exposes the tree fit, pair sampling and pair distance routines to Python. A binding checks array
 * shapes and builds its C++ inputs while it holds the interpreter lock, gives the lock up for the
 * numeric call in an inner scope, and makes the Python result once the scope has closed;
 * pair_fit_objective is the exception and keeps the lock throughout. Inputs are passed on as raw
 * pointers into the caller's arrays, which the call's arguments keep alive. The int32 pairs that
 * sample_pairs returns can go straight into the functions that take i and j.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fit/edge_fit.hpp"
#include "fit/pair_fit.hpp"
#include "fit/pair_sampler.hpp"
#include "fit/sampled_distances.hpp"
#include "module/core_registrations.hpp"
#include "module/interpreter_lock.hpp"
#include "module/interrupts.hpp"
#include "module/source_arrays.hpp"
#include "module/tree_arrays.hpp"

namespace kelvaran {

namespace py = pybind11;

namespace {

// The bindings call this before they build a tree, so a misspelt name fails at once. pybind11
// turns std::invalid_argument into ValueError. The match is exact and case-sensitive.
FitCriterion parse_criterion(const std::string& name) {
  if (name == "ols") return FitCriterion::ols;
  if (name == "relative") return FitCriterion::relative;
  throw std::invalid_argument("criterion must be 'ols' or 'relative', not '" + name + "'");
}

// The condensed distances, read in place: a one-dimensional C-contiguous float64 array of
// n(n-1)/2 values. Anything else is refused rather than copied.
const double* condensed_in_place(const py::array& metric, std::int32_t n_points) {
  // isinstance tests the element type without converting, so a float32 array fails here. The
  // layout test is needed because the values are later walked through a bare pointer, which knows
  // nothing of strides.
  if (!py::isinstance<py::array_t<double>>(metric) || metric.ndim() != 1 ||
      !(metric.flags() & py::array::c_style)) {
    throw std::invalid_argument(
        "metric must be a one-dimensional C-contiguous float64 array (it is read in place)");
  }
  // Widened before multiplying, since the product leaves 32 bits early: 100000 points need
  // 4999950000 distances. For 4 points the count is 4 * 3 / 2 = 6; 0 and 1 point both need an
  // empty array.
  const auto n = static_cast<py::ssize_t>(n_points);
  const py::ssize_t pairs = n * (n - 1) / 2;
  if (metric.shape(0) != pairs) {
    throw std::invalid_argument("metric holds " + std::to_string(metric.shape(0)) +
                                " distances, but " + std::to_string(n_points) + " points need " +
                                std::to_string(pairs));
  }
  // A borrowed pointer: the array must outlive every use of it.
  return static_cast<const double*>(metric.data());
}

// min_progress comes last with a default of 0.0 because fit_edge_lengths has no such argument and
// always runs with 0.0, whatever FitOptions itself defaults to.
FitOptions fit_options(int max_passes, int n_threads, double tolerance, double min_progress = 0.0) {
  FitOptions options;
  options.min_progress = min_progress;
  options.max_passes = max_passes;
  options.n_threads = n_threads;
  options.tolerance = tolerance;
  return options;
}

// Pair ids read in place as int32 (what sample_pairs gives); every other id array goes to the
// overload that takes int64.
using Ids32 = py::array_t<std::int32_t, py::array::c_style>;

// One count, taken from i, later serves for both arrays, so unequal lengths would mean reading
// past the end of the shorter one. Only shapes are tested here, not the ids themselves; two empty
// arrays pass.
template <typename Ids>
void check_pair_arrays(const Ids& i, const Ids& j) {
  if (i.ndim() != 1 || j.ndim() != 1 || i.size() != j.size()) {
    throw std::invalid_argument("i and j must be 1-D arrays of the same length");
  }
}

// The pairs as the fit reads them: i, j and d one-dimensional and of one length.
template <typename Ids>
auto pair_set(const Ids& i, const Ids& j, const Metric& d) {
  check_pair_arrays(i, j);
  if (d.ndim() != 1 || d.size() != i.size()) {
    throw std::invalid_argument("d must be a 1-D array with one distance per pair");
  }
  using Id = typename Ids::value_type;
  // Holds pointers and a count taken from the arrays, so i, j and d have to stay alive as long as
  // the set is in use.
  return PairSetOf<Id>{i.data(), j.data(), d.data(), static_cast<std::size_t>(i.size())};
}

// With no base object given, pybind11 copies the values, so the vector may be destroyed as soon as
// this returns.
py::array_t<double> copy_out(const std::vector<double>& values) {
  return py::array_t<double>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(values.size())},
                             values.data());
}

// The ids without a copy: at 10^6 points two copies of the pairs would be half a gigabyte.
py::array_t<std::int32_t> move_out(std::vector<std::int32_t>&& values) {
  // Ownership passes in steps so that an exception at any point frees the vector exactly once.
  // Moving the vector keeps its heap buffer, so no ids are copied.
  auto owned = std::make_unique<std::vector<std::int32_t>>(std::move(values));
  const py::capsule release(owned.get(),
                            [](void* p) { delete static_cast<std::vector<std::int32_t>*>(p); });
  // Given up only after the capsule exists: until then the unique_ptr is the owner, from here on
  // the capsule's deleter is.
  const std::vector<std::int32_t>& held = *owned.release();
  // Naming the capsule as base makes the array a view of the vector's buffer, which is freed when
  // the last reference to the capsule goes.
  return py::array_t<std::int32_t>(static_cast<py::ssize_t>(held.size()), held.data(), release);
}

// One uninitialised double per pair; the caller has to fill them. This creates a Python object, so
// it must run with the lock held.
template <typename Ids>
py::array_t<double> distances_out(const Ids& i) {
  return py::array_t<double>(py::array::ShapeContainer{i.size()});
}

// Expects i and j to have passed check_pair_arrays, as the length is read from i alone.
template <typename Ids>
py::array_t<double> source_distances(DistanceSource& source, const Ids& i, const Ids& j,
                                     int n_threads) {
  py::array_t<double> out = distances_out(i);
  double* data = out.mutable_data();
  {
    // The inner scope ends before out is returned, so the lock is held again when Python objects
    // are next handled.
    const ReleasedLock release;
    source_pair_distances(source, true, i.data(), j.data(), static_cast<std::size_t>(i.size()),
                          data, n_threads);
  }
  return out;
}

// The functions that take point pairs, for one type of id array: registered for int64 (with
// conversion) first, then for int32 read in place, which only an int32 array matches.
template <typename Ids>
void register_pair_functions(py::module_& m) {
  m.def(
      "fit_edge_lengths_on_pairs",
      [](std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths, const Ids& i,
         const Ids& j, const Metric& d, const std::string& criterion, int max_passes, int n_threads,
         double tolerance, double min_progress) {
        const FitCriterion c = parse_criterion(criterion);
        const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
        const auto pairs = pair_set(i, j, d);
        const FitOptions options = fit_options(max_passes, n_threads, tolerance, min_progress);
        // Declared outside the scope so that the result outlives the stretch without the lock; the
        // tuple below needs the lock again.
        FitResult result;
        {
          const ReleasedLock release;
          result = fit_edge_lengths_on_pairs(tree, pairs, c, options);
        }
        return py::make_tuple(copy_out(result.lengths), result.passes, result.objective);
      },
      py::arg("n_points"), py::arg("edges"), py::arg("lengths"), py::arg("i"), py::arg("j"),
      py::arg("d"), py::arg("criterion") = "ols", py::arg("max_passes") = FitOptions{}.max_passes,
      py::arg("n_threads") = 1, py::arg("tolerance") = FitOptions{}.tolerance,
      py::arg("min_progress") = FitOptions{}.min_progress,
      "Refits the edge lengths of a fixed tree to the distances d of the point pairs (i[k], "
      "j[k]) by non-negative least squares, starting from the given lengths; edges no pair "
      "crosses keep theirs. criterion as for fit_edge_lengths, with d_min the smallest positive "
      "d; it also stops once an outer step lowers the objective by less than min_progress of it. "
      "Returns (new_lengths, passes, objective). Raises ValueError for no pairs, a point id "
      "out of range, a pair of a point with itself, a NaN, infinite or negative distance, or a "
      "malformed tree.");
  m.def(
      "pair_fit_objective",
      [](std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths, const Ids& i,
         const Ids& j, const Metric& d, const std::string& criterion) {
        const FitCriterion c = parse_criterion(criterion);
        const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
        // Evaluates at the tree's own lengths, the ones passed in, and changes nothing.
        return pair_fit_objective(tree, pair_set(i, j, d), c, tree.length);
      },
      py::arg("n_points"), py::arg("edges"), py::arg("lengths"), py::arg("i"), py::arg("j"),
      py::arg("d"), py::arg("criterion") = "ols",
      "The criterion of fit_edge_lengths_on_pairs at the given lengths.");
  m.def(
      "sampled_point_distances",
      [](const Metric& x, const Ids& i, const Ids& j, const std::string& metric, int n_threads) {
        CoordinateSource source = coordinates(x, metric);
        check_pair_arrays(i, j);
        return source_distances(source, i, j, n_threads);
      },
      py::arg("x"), py::arg("i"), py::arg("j"), py::arg("metric") = "euclidean",
      py::arg("n_threads") = 1,
      "Distances of the point pairs (i[k], j[k]) between rows of the (N, d) coordinates x.");
  m.def(
      "sampled_array_distances",
      [](const Metric& values, std::int32_t n, const Ids& i, const Ids& j, int n_threads) {
        check_pair_arrays(i, j);
        const auto N = static_cast<py::ssize_t>(n);
        // The dimension is tested first because asking a 1-D array for shape(1) throws. The two
        // forms cannot both hold, since they differ in dimension: for n = 4, a 4 by 4 matrix or 6
        // condensed values.
        const bool square = values.ndim() == 2 && values.shape(0) == N && values.shape(1) == N;
        const bool condensed = values.ndim() == 1 && values.size() == N * (N - 1) / 2;
        // The sign needs its own test: n = -3 gives -3 * -4 / 2 = 6, so six values would otherwise
        // pass as condensed.
        if (n < 0 || (!square && !condensed)) {
          throw std::invalid_argument(
              "values must be condensed distances of n points or an (n, n) matrix");
        }
        // Both readers are set up over the same buffer, but only the one that fits the shape found
        // above is used.
        CondensedSource in_condensed(values.data(), n);
        SquareSource in_square(values.data(), n);
        // The cast gives both branches the common base type, so the conditional yields a reference
        // to one of the locals and not a copy.
        DistanceSource& source = square ? static_cast<DistanceSource&>(in_square) : in_condensed;
        return source_distances(source, i, j, n_threads);
      },
      py::arg("values"), py::arg("n"), py::arg("i"), py::arg("j"), py::arg("n_threads") = 1,
      "Distances of the point pairs (i[k], j[k]) read from condensed distances of n points or "
      "an (n, n) matrix (its upper triangle).");
  m.def(
      "sampled_graph_distances",
      [](const Offsets& offsets, const Targets& targets, const Ids& i, const Ids& j,
         int n_threads) {
        if (offsets.ndim() != 1 || offsets.size() < 1) {
          throw std::invalid_argument("offsets must be a 1-D array of N + 1 positions");
        }
        check_pair_arrays(i, j);
        // Offsets hold one entry more than there are vertices: 5 offsets mean 4 vertices, and a
        // single offset an empty graph.
        const std::int32_t n = point_count(offsets.size() - 1);
        py::array_t<double> out = distances_out(i);
        double* data = out.mutable_data();
        {
          const ReleasedLock release;
          // The interrupt check passed here is one meant for code running without the lock.
          graph_pair_distances_by_search(n, offsets.data(), targets.data(),
                                         static_cast<std::size_t>(targets.size()), i.data(),
                                         j.data(), static_cast<std::size_t>(i.size()), data,
                                         n_threads, released_lock_signal_check());
        }
        return out;
      },
      py::arg("offsets"), py::arg("targets"), py::arg("i"), py::arg("j"), py::arg("n_threads") = 1,
      "Hop counts of the vertex pairs (i[k], j[k]) of a graph in compressed adjacency form, by "
      "breadth-first searches each serving the pairs that share an end; +inf when unreachable.");
}

}  // namespace

// The Python defaults for max_passes and tolerance are read from a fresh FitOptions, so they
// follow the C++ defaults when those change.
void register_fit(py::module_& m) {
  m.def(
      "fit_edge_lengths",
      [](std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths,
         const py::array& metric, const std::string& criterion, int max_passes, int n_threads,
         double tolerance) {
        const FitCriterion c = parse_criterion(criterion);
        const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
        // metric is declared as a plain py::array so that pybind11 passes it through unconverted
        // and this check sees the caller's own array.
        const double* d = condensed_in_place(metric, n_points);
        const FitOptions options = fit_options(max_passes, n_threads, tolerance);
        FitResult result;
        {
          const ReleasedLock release;
          result = fit_edge_lengths(tree, d, c, options);
        }
        return py::make_tuple(copy_out(result.lengths), result.passes, result.objective);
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

  // The order matters. pybind11 first tries every overload without conversion, which lets int32
  // arrays reach the second one; if none fits, it tries again with conversion in order of
  // registration, so a list of ids lands on int64.
  register_pair_functions<Offsets>(m);
  register_pair_functions<Ids32>(m);
  m.def(
      "sample_pairs",
      [](std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths,
         std::int32_t per_point, std::int32_t near, std::uint64_t seed, std::int32_t landmarks,
         int n_threads) {
        const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
        // per_point and near take their Python defaults from this struct, while seed, landmarks
        // and n_threads have theirs written out in the binding.
        PairSampling sampling;
        sampling.per_point = per_point;
        sampling.near = near;
        sampling.seed = seed;
        sampling.landmarks = landmarks;
        sampling.n_threads = n_threads;
        SampledPairs pairs;
        {
          const ReleasedLock release;
          pairs = sample_pairs(tree, sampling);
        }
        // Runs after the lock is back, as move_out creates Python objects. Both vectors are handed
        // over, so pairs must not be read afterwards.
        return py::make_tuple(move_out(std::move(pairs.i)), move_out(std::move(pairs.j)));
      },
      py::arg("n_points"), py::arg("edges"), py::arg("lengths"),
      py::arg("per_point") = PairSampling{}.per_point, py::arg("near") = PairSampling{}.near,
      py::arg("seed") = 0, py::arg("landmarks") = 0, py::arg("n_threads") = 1,
      "Point pairs of a tree for a sampled fit: per point, per_point partners in all, `near` of "
      "them the nearest by tree path (-1: an eighth, rounded up) and the others uniform (from "
      "`landmarks` points chosen at random when positive). Seeded; the same for any n_threads. "
      "Returns (i, j) int32 arrays.");
}

}  // namespace kelvaran
