/*
 * Binds the seeded tree construction, its split and chunked forms, and the tree and point distance
 * helpers to Python. A typical binding checks its arguments and turns them into native values
 * under the interpreter lock, runs the native routine with the lock released, and builds the
 * returned Python objects once the lock is back. That order matters because Python objects may be
 * created or released only while the lock is held. split_zones, construct_zones and stitch_zones
 * form one chain, while partition_chunk and merge_chunk take and return the same kind of chunk
 * state.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/random_source.hpp"
#include "metric/distance_sources.hpp"
#include "metric/tree_distances.hpp"
#include "module/core_registrations.hpp"
#include "module/interpreter_lock.hpp"
#include "module/interrupts.hpp"
#include "module/source_arrays.hpp"
#include "module/tree_arrays.hpp"
#include "treerep/chunk_step.hpp"
#include "treerep/construction.hpp"
#include "treerep/treerep.hpp"
#include "treerep/zone_split.hpp"

namespace kelvaran {
namespace {

namespace py = pybind11;

// Hands the value back so that the check can sit inside an argument list, as distortion and
// tree_point_distances_of use it.
int checked_threads(int threads) {
  if (threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  return threads;
}

// The parameter is 64 bits wide so that a value such as 2**32 reaches this check and becomes a
// ValueError with a clear message; with a 32-bit parameter the argument conversion itself would
// fail first.
std::uint32_t checked_seed(std::uint64_t seed) {
  if (seed > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("seed must lie in [0, 2**32)");
  }
  return static_cast<std::uint32_t>(seed);
}

// Accepts any sized range of ((u, v), length) entries, so it serves both a finished edge list and
// the held edges of a part. Row k of the pairs and entry k of the lengths describe the same edge,
// in the range's own order. An empty range gives arrays of shape (0, 2) and (0).
template <class Edges>
py::tuple edge_arrays(const Edges& edges) {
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

// The seeded construction: a run with its own engine, the interpreter lock released. The
// argument keeps the metric array alive for the call, and the run reads it in place.
py::tuple construct(const Metric& metric, std::int32_t n, double tol, std::uint64_t seed,
                    bool parallel, int threads) {
  const std::uint32_t s = checked_seed(seed);
  const int t = checked_threads(threads);
  check_condensed_size(static_cast<std::size_t>(metric.size()), n);
  // Declared outside the inner block because the block's end is what takes the lock back, and
  // edge_arrays needs the lock to create arrays.
  EdgeList edges;
  {
    const ReleasedLock unlocked;
    // More than one thread selects the four-worker partition even when `parallel` is false; only a
    // single thread without the flag runs the plain one.
    edges = construct_seeded(
        n, metric.data(), tol, s, t,
        parallel || t > 1 ? Partition::four_workers_on_long_lists : Partition::one_thread,
        released_lock_signal_check());
  }
  return edge_arrays(edges);
}

// The common run behind construct_points, construct_graph and construct_stored, which differ only
// in the source they pass. `stats` is a handle to the caller's dict, not a copy of its contents,
// so keys the caller adds after this returns also show up in the returned tuple.
py::tuple on_demand(DistanceSource& source, double tol, std::uint64_t seed, int threads,
                    py::dict stats) {
  const std::uint32_t s = checked_seed(seed);
  const int t = checked_threads(threads);
  OnDemandRun run;
  {
    // The source is used without the lock from here on, so the callers have to build it from their
    // arrays beforehand and keep those arrays alive until this returns. Their own parameters do
    // that.
    const ReleasedLock unlocked;
    run = run_on_demand(source, tol, s, released_lock_signal_check(), t);
  }
  stats["stored_cells"] = run.stored_cells;
  // The inner pair is unpacked so that Python gets a flat (edges, lengths, stats) rather than a
  // tuple within a tuple.
  py::tuple arrays = edge_arrays(run.edges);
  return py::make_tuple(arrays[0], arrays[1], stats);
}

py::tuple construct_points(const Metric& x, const std::string& metric, double tol,
                           std::uint64_t seed, int threads) {
  CoordinateSource source = coordinates(x, metric);
  return on_demand(source, tol, seed, threads, py::dict());
}

py::tuple construct_graph(const Offsets& offsets, const Targets& targets, double tol,
                          std::uint64_t seed, int threads) {
  // N is taken from the array itself: 5 offsets mean 4 vertices, and a single offset means none.
  // An empty array is refused because it would give N = -1.
  if (offsets.ndim() != 1 || offsets.size() < 1) {
    throw std::invalid_argument("offsets must be a 1-D array of N + 1 positions");
  }
  GraphSource source(point_count(offsets.size() - 1), offsets.data(), targets.data(),
                     static_cast<std::size_t>(targets.size()));
  py::dict stats;
  py::tuple result = on_demand(source, tol, seed, threads, stats);
  // The counters are read only after the run, when they hold its totals. `result` already contains
  // this same dict, so the additions reach the caller.
  stats["searches"] = source.searches();
  stats["visited"] = source.visited();
  return result;
}

py::tuple construct_stored(const Metric& metric, std::int32_t n, double tol, std::uint64_t seed,
                           int threads) {
  // Two dimensions mean a full square matrix. An array of any other dimension goes on to the
  // condensed check, which looks only at the total number of values.
  if (metric.ndim() == 2) {
    if (metric.shape(0) != n || metric.shape(1) != n) {
      throw std::invalid_argument("a square matrix must be N x N");
    }
    SquareSource source(metric.data(), n);
    return on_demand(source, tol, seed, threads, py::dict());
  }
  // Testing n < 2 first keeps n - 1 from being negative when it is made unsigned, and keeps an
  // empty array from matching n = 1. The product is formed in 64 bits because n = 100000 already
  // needs 4999950000 cells, more than 32 bits can hold.
  if (n < 2 || static_cast<std::uint64_t>(metric.size()) !=
                   static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n - 1) / 2) {
    throw std::invalid_argument("array must be size N*(N-1)/2");
  }
  CondensedSource source(metric.data(), n);
  return on_demand(source, tol, seed, threads, py::dict());
}

py::array_t<double> point_distances(const Metric& x, const std::string& metric) {
  CoordinateSource source = coordinates(x, metric);
  const auto n = static_cast<std::uint64_t>(source.size());
  // For n = 0 the unsigned n - 1 wraps around, but the product is still 0 and the next line
  // refuses such an n before `cells` is used.
  const std::uint64_t cells = n * (n - 1) / 2;
  // The division by 8 turns the largest array size in bytes into a number of doubles, so the
  // allocation below cannot overflow its byte count.
  if (n < 2 || cells > static_cast<std::uint64_t>(std::numeric_limits<py::ssize_t>::max() / 8)) {
    throw std::invalid_argument("condensed distances need 2 or more points, and fewer than 2**31");
  }
  py::array_t<double> out(py::array::ShapeContainer{static_cast<py::ssize_t>(cells)});
  // The raw pointer is fetched while the lock is held; the computation then fills the array's
  // memory directly, and no second copy of the distances is needed.
  double* data = out.mutable_data();
  {
    const ReleasedLock unlocked;
    condensed_distances(source, data);
  }
  return out;
}

// Computes a single row, N values including the one for `from` itself, and holds the interpreter
// lock throughout.
py::array_t<double> distances_from_point(const Metric& x, std::int32_t from,
                                         const std::string& metric) {
  CoordinateSource source = coordinates(x, metric);
  if (from < 0 || from >= source.size()) throw std::invalid_argument("point out of range");
  py::array_t<double> out(py::array::ShapeContainer{static_cast<py::ssize_t>(source.size())});
  distances_from(source, from, out.mutable_data());
  return out;
}

py::tuple distortion(std::int32_t n_points, const EdgeArray& edges, const LengthArray& lengths,
                     const Metric& metric, int threads) {
  const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
  if (n_points < 2) throw std::invalid_argument("a distortion needs at least 2 points");
  check_condensed_size(static_cast<std::size_t>(metric.size()), n_points);
  DistortionSummary s{};
  {
    const ReleasedLock unlocked;
    // checked_threads may throw here with the lock released. Unwinding then destroys `unlocked`,
    // which takes the lock back before the exception is turned into a Python one.
    s = tree_distortion(tree, metric.data(), checked_threads(threads),
                        released_lock_signal_check());
  }
  return py::make_tuple(s.average, s.maximum, s.l1, s.linf);
}

py::array_t<double> tree_point_distances_of(std::int32_t n_points, const EdgeArray& edges,
                                            const LengthArray& lengths, int threads) {
  const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
  const auto n = static_cast<std::size_t>(n_points);
  // Four points give 4 * 3 / 2 = 6 cells. Zero or one point gives 0, so the call returns an empty
  // array where distortion would raise an error.
  const std::size_t cells = n * (n - 1) / 2;
  py::array_t<double> out(py::array::ShapeContainer{static_cast<py::ssize_t>(cells)});
  double* data = out.mutable_data();
  {
    const ReleasedLock unlocked;
    tree_point_distances(tree, data, checked_threads(threads), released_lock_signal_check());
  }
  return out;
}

py::array_t<double> pair_path_lengths(std::int32_t n_points, const EdgeArray& edges,
                                      const LengthArray& lengths, const Offsets& u,
                                      const Offsets& v) {
  const WeightedTree tree = tree_from_arrays(n_points, edges, lengths);
  // The lengths must agree because both arrays are read below through raw pointers with the size
  // of `u` as the only count. Whether the ids name points is left to tree_pair_distances, which
  // refuses the whole call on the first bad one.
  if (u.ndim() != 1 || v.ndim() != 1 || u.size() != v.size()) {
    throw std::invalid_argument("u and v must be 1-D arrays of the same length");
  }
  py::array_t<double> out(py::array::ShapeContainer{u.size()});
  double* data = out.mutable_data();
  {
    const ReleasedLock unlocked;
    tree_pair_distances(tree, u.data(), v.data(), static_cast<std::size_t>(u.size()), data);
  }
  return out;
}

// Has the same shape rules for `u` and `v` as pair_path_lengths, but measures between rows of
// coordinates instead of along a tree, and keeps the interpreter lock while it does.
py::array_t<double> point_pair_distances(const Metric& x, const Offsets& u, const Offsets& v,
                                         const std::string& metric) {
  CoordinateSource source = coordinates(x, metric);
  if (u.ndim() != 1 || v.ndim() != 1 || u.size() != v.size()) {
    throw std::invalid_argument("u and v must be 1-D arrays of the same length");
  }
  py::array_t<double> out(py::array::ShapeContainer{u.size()});
  pair_distances(source, u.data(), v.data(), static_cast<std::size_t>(u.size()), out.mutable_data(),
                 "point");
  return out;
}

// The counterpart of edge_arrays for edges without lengths. The order of the keys and of the two
// ids in each key is kept.
py::array_t<std::int64_t> key_array(const std::vector<EdgeKey>& keys) {
  py::array_t<std::int64_t> out({static_cast<py::ssize_t>(keys.size()), py::ssize_t{2}});
  auto o = out.mutable_unchecked<2>();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    o(static_cast<py::ssize_t>(k), 0) = keys[k].first;
    o(static_cast<py::ssize_t>(k), 1) = keys[k].second;
  }
  return out;
}

py::array_t<std::int32_t> id_array(const std::vector<std::int32_t>& ids) {
  py::array_t<std::int32_t> out(py::array::ShapeContainer{static_cast<py::ssize_t>(ids.size())});
  std::copy(ids.begin(), ids.end(), out.mutable_data());
  return out;
}

// The Python form of a part is (edges, lengths, detached). part_from reads the same layout back,
// so a change here has to be made there too.
py::tuple part_arrays(const ZonePart& part) {
  py::tuple held = edge_arrays(part.held);
  return py::make_tuple(held[0], held[1], key_array(part.detached));
}

// Rebuilds a part from the tuple that part_arrays produces. The tuple comes from Python and may
// have been altered on the way, so its shapes and ids are checked again instead of being assumed.
ZonePart part_from(const py::handle& arrays) {
  const auto t = arrays.cast<py::tuple>();
  if (t.size() != 3) throw std::invalid_argument("a part is (edges, lengths, detached)");
  const auto edges = t[0].cast<EdgeArray>();
  const auto lengths = t[1].cast<LengthArray>();
  const auto detached = t[2].cast<EdgeArray>();
  // The dimension is tested before shape(1) is read, because asking a 1-D array for its second
  // dimension raises an index error instead of the message below.
  const bool pairs =
      edges.ndim() == 2 && edges.shape(1) == 2 && detached.ndim() == 2 && detached.shape(1) == 2;
  if (!pairs || lengths.ndim() != 1 || lengths.shape(0) != edges.shape(0)) {
    throw std::invalid_argument("a part's edges and detached edges are (E, 2), its lengths E");
  }
  // Python carries ids in 64 bits and the native side in 32. An id that does not fit is refused,
  // since narrowing it would silently name another vertex.
  const auto vertex = [](std::int64_t v) {
    if (v < 0 || v > std::numeric_limits<std::int32_t>::max()) {
      throw std::invalid_argument("vertex id out of range");
    }
    return static_cast<std::int32_t>(v);
  };
  ZonePart part;
  const std::int64_t* e = edges.data();
  for (py::ssize_t k = 0; k < edges.shape(0); ++k) {
    const std::int32_t u = vertex(e[2 * k]);
    const std::int32_t v = vertex(e[2 * k + 1]);
    // Held edges are keyed with the smaller id first, so a row (5, 2) is stored as (2, 5) and both
    // spellings name the same edge.
    part.held.emplace_back(std::make_pair(std::min(u, v), std::max(u, v)), lengths.data()[k]);
  }
  // Has to follow the loop, because swapping the ids of a pair can change where its key belongs
  // among the others.
  order_held_edges(part.held);
  const std::int64_t* d = detached.data();
  for (py::ssize_t k = 0; k < detached.shape(0); ++k) {
    // Detached pairs keep the order of their two ids and their place in the list as given.
    part.detached.emplace_back(vertex(d[2 * k]), vertex(d[2 * k + 1]));
  }
  return part;
}

py::tuple split_zones(const Metric& x, const std::string& metric, double tol, std::uint64_t seed,
                      std::size_t zone_points, int threads) {
  const std::uint32_t s = checked_seed(seed);
  const int t = checked_threads(threads);
  // Like the seed and thread checks, this comes before the source is built, so a bad argument
  // fails before any work on the coordinates.
  if (zone_points < 2) throw std::invalid_argument("zone_points must be at least 2");
  CoordinateSource source = coordinates(x, metric);
  SplitRun split;
  {
    const ReleasedLock unlocked;
    split = split_zoned(source, tol, s, zone_points, t, released_lock_signal_check());
  }
  // The list is filled only after the block above has ended, since each append and each new array
  // needs the interpreter lock.
  py::list zones;
  for (const HandedZone& z : split.zones) {
    // The cells a zone carries are split into an id array and a value array; entry k of both
    // belongs to the same cell.
    py::array_t<std::int32_t> cell_ids({static_cast<py::ssize_t>(z.cells.size()), py::ssize_t{2}});
    py::array_t<double> values(py::array::ShapeContainer{static_cast<py::ssize_t>(z.cells.size())});
    auto c = cell_ids.mutable_unchecked<2>();
    for (std::size_t k = 0; k < z.cells.size(); ++k) {
      c(static_cast<py::ssize_t>(k), 0) = z.cells[k].u;
      c(static_cast<py::ssize_t>(k), 1) = z.cells[k].v;
      values.mutable_data()[k] = z.cells[k].value;
    }
    // construct_zones does not take this tuple as it is: its zone specs are only (points, triple,
    // key), while ids and cells go in as arrays shared by all zones.
    zones.append(py::make_tuple(id_array(z.ids), id_array(z.points),
                                py::make_tuple(z.triple.x, z.triple.y, z.triple.z), z.key, cell_ids,
                                values));
  }
  return py::make_tuple(part_arrays(split.top), zones, split.top_steps);
}

// A zone as construct_zones takes it: (points, triple, key).
HandedZone handed_zone(const py::handle& spec) {
  const auto t = spec.cast<py::tuple>();
  if (t.size() != 3) throw std::invalid_argument("a zone is (points, triple, key)");
  // The cast may create a new array when the input has another type or layout. This local keeps
  // that array alive until assign has copied the points out of it.
  const auto points = t[0].cast<Targets>();
  if (points.ndim() != 1) throw std::invalid_argument("ids and points must be 1-D arrays");
  // The cast raises an error unless the item is a sequence of exactly three integers that fit in
  // 32 bits.
  const auto triple = t[1].cast<std::tuple<std::int32_t, std::int32_t, std::int32_t>>();
  HandedZone zone;
  zone.points.assign(points.data(), points.data() + points.size());
  zone.triple = {std::get<0>(triple), std::get<1>(triple), std::get<2>(triple)};
  zone.key = t[2].cast<std::uint64_t>();
  return zone;
}

py::list construct_zones(const Metric& x, std::int32_t n, const std::string& metric, double tol,
                         const Targets& ids, const Targets& cell_ids, const Metric& cell_values,
                         const py::list& specs, int threads) {
  const int t = checked_threads(threads);
  if (ids.ndim() != 1) throw std::invalid_argument("ids and points must be 1-D arrays");
  // The (K, 2) shape is confirmed first because the loop that fills `cells` indexes the raw data
  // as pairs, without any bounds check.
  if (cell_ids.ndim() != 2 || cell_ids.shape(1) != 2 || cell_values.ndim() != 1 ||
      cell_values.shape(0) != cell_ids.shape(0)) {
    throw std::invalid_argument("cells are a (K, 2) array of ids and K values");
  }
  std::vector<HandedZone> zones;
  zones.reserve(specs.size());
  // The specs are Python objects, so all of them are converted before the lock is released; the
  // run then sees native zones only. One malformed spec stops the call before any zone is run.
  for (const py::handle& spec : specs) zones.push_back(handed_zone(spec));
  const std::vector<std::int32_t> local_ids(ids.data(), ids.data() + ids.size());
  std::vector<HandedCell> cells(static_cast<std::size_t>(cell_ids.shape(0)));
  for (std::size_t k = 0; k < cells.size(); ++k) {
    // Cell k takes its ids from positions 2k and 2k + 1 of the flattened id array: cell 3 reads
    // positions 6 and 7, and value 3.
    cells[k] = {cell_ids.data()[2 * k], cell_ids.data()[2 * k + 1], cell_values.data()[k]};
  }
  CoordinateSource local = coordinates(x, metric);
  std::vector<ZonePart> parts;
  {
    const ReleasedLock unlocked;
    parts =
        run_handed_zones(local, n, local_ids, cells, zones, tol, t, released_lock_signal_check());
  }
  py::list out;
  for (const ZonePart& part : parts) out.append(part_arrays(part));
  return out;
}

py::tuple stitch(std::int32_t n, const py::list& parts) {
  std::vector<ZonePart> all;
  all.reserve(parts.size());
  // Parts are converted in list order, and a malformed one raises an error before any stitching
  // begins.
  for (const py::handle& p : parts) all.push_back(part_from(p));
  EdgeList edges;
  {
    const ReleasedLock unlocked;
    edges = stitch_zones(n, all, 0);
  }
  return edge_arrays(edges);
}

using Labels = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// A chunk's state (labels, held vertices, held values), copied so that the call returns new
// arrays and leaves its inputs as they were.
struct ChunkArrays {
  Labels label;
  Targets vertex;
  Metric value;

  // The arrays are copied flat, by total size, so this step works for any number of dimensions;
  // the shapes are checked only afterwards, in the body.
  ChunkArrays(const Labels& l, const Targets& v, const Metric& x)
      : label(l.size(), l.data()), vertex(v.size(), v.data()), value(x.size(), x.data()) {
    const py::ssize_t m = l.shape(0);
    const auto cells = static_cast<py::ssize_t>(chunk_cells);
    if (l.ndim() != 1 || v.ndim() != 2 || v.shape(0) != m || v.shape(1) != cells || x.ndim() != 2 ||
        x.shape(0) != m || x.shape(1) != cells) {
      throw std::invalid_argument(
          "a chunk's state is m labels and (m, 2) held vertices and values");
    }
    // The check above ensures that each flat copy holds m * cells values, so this only gives them
    // their two dimensions back and keeps the order of the values.
    vertex.resize({m, cells});
    value.resize({m, cells});
  }
  // The pointers lead into this object's own arrays. What a step writes through them is what
  // chunk_result returns, so the state must outlive the step.
  ChunkPoints points() {
    return {static_cast<std::int32_t>(label.shape(0)), label.mutable_data(), vertex.mutable_data(),
            value.mutable_data()};
  }
};

// Packs the outcome of a partition or a merge into one tuple layout, so Python code can treat both
// results alike. The state arrays are returned as they stand after the step; the rest is copied
// out of `out`.
py::tuple chunk_result(ChunkArrays& state, const ChunkPartition& out, std::int32_t first) {
  py::array_t<std::uint8_t> zone(
      py::array::ShapeContainer{static_cast<py::ssize_t>(out.zone.size())});
  std::copy(out.zone.begin(), out.zone.end(), zone.mutable_data());
  const auto k = static_cast<py::ssize_t>(out.candidates.size());
  py::array_t<std::int64_t> candidates({k, py::ssize_t{2}});
  py::array_t<double> candidate_cells({k, py::ssize_t{3}});
  for (py::ssize_t c = 0; c < k; ++c) {
    const HubCandidate& h = out.candidates[static_cast<std::size_t>(c)];
    // A candidate's point is counted from the start of the chunk, so `first` is added to get its
    // id: point 7 of a chunk that starts at 1000 is returned as 1007.
    candidates.mutable_at(c, 0) = first + h.point;
    candidates.mutable_at(c, 1) = static_cast<std::int64_t>(h.step);
    for (py::ssize_t j = 0; j < 3; ++j) candidate_cells.mutable_at(c, j) = h.cells[j];
  }
  const auto s = static_cast<py::ssize_t>(out.least.size());
  // One row of three values for each entry of out.least, in the same order.
  py::array_t<double> least({s, py::ssize_t{3}});
  for (py::ssize_t i = 0; i < s; ++i) {
    for (py::ssize_t j = 0; j < 3; ++j) least.mutable_at(i, j) = out.least[i][j];
  }
  const auto t = static_cast<py::ssize_t>(out.ties.size());
  py::array_t<std::int64_t> ties({t, py::ssize_t{3}});
  for (py::ssize_t i = 0; i < t; ++i) {
    const NearestTie& tie = out.ties[static_cast<std::size_t>(i)];
    ties.mutable_at(i, 0) = static_cast<std::int64_t>(tie.step);
    ties.mutable_at(i, 1) = static_cast<std::int64_t>(tie.side);
    // Passed through unchanged; the candidates are the only rows here that have `first` added.
    ties.mutable_at(i, 2) = tie.point;
  }
  return py::make_tuple(state.label, state.vertex, state.value, zone, candidates, candidate_cells,
                        least, ties);
}

// Step ids label points 8 * id + zone.
std::int64_t checked_step(std::int64_t id) {
  // The bound leaves room for the multiplication by 8 plus a zone below 8: the largest accepted id
  // is 2**60 - 2, which gives at most 2**63 - 9 and so still fits in a signed 64-bit label.
  if (id < 0 || id > std::numeric_limits<std::int64_t>::max() / 8 - 1) {
    throw std::invalid_argument("step id out of range");
  }
  return id;
}

py::tuple partition_chunk_of(const Metric& x, std::int32_t first, const std::string& metric,
                             double tol, const Labels& label, const Targets& vertex,
                             const Metric& value, const Labels& steps, const Metric& pairs) {
  ChunkArrays state(label, vertex, value);
  // The two arrays are read row by row together, so they must have the same number of rows. No
  // rows at all is accepted and leaves the list of steps empty.
  if (steps.ndim() != 2 || steps.shape(1) != 9 || pairs.ndim() != 2 || pairs.shape(1) != 3 ||
      pairs.shape(0) != steps.shape(0)) {
    throw std::invalid_argument("steps are (S, 9) ids and their pairs (S, 3) cells");
  }
  // Unlike the id check in part_from, this one lets -1 through, for the triple, the hub and the
  // rows alike.
  const auto id = [](std::int64_t v) {
    if (v < -1 || v > std::numeric_limits<std::int32_t>::max()) {
      throw std::invalid_argument("vertex id out of range");
    }
    return static_cast<std::int32_t>(v);
  };
  std::vector<ChunkStep> all;
  for (py::ssize_t s = 0; s < steps.shape(0); ++s) {
    const auto r = [&](py::ssize_t j) { return steps.at(s, j); };
    // Only the step id in column 1 is checked against the label range; column 0 is passed on as it
    // is.
    checked_step(r(1));
    all.push_back({r(0),
                   r(1),
                   {id(r(2)), id(r(3)), id(r(4))},
                   id(r(5)),
                   {pairs.at(s, 0), pairs.at(s, 1), pairs.at(s, 2)},
                   {id(r(6)), id(r(7)), id(r(8))}});
  }
  CoordinateSource source = coordinates(x, metric);
  // x may have more rows than the chunk has points, because the rows of triple vertices follow
  // them. Fewer would leave some labels without coordinates.
  if (source.size() < label.shape(0)) throw std::invalid_argument("a chunk's rows come first in x");
  for (const ChunkStep& s : all) {
    // Only the upper end needs testing: the conversion above has already refused anything below
    // -1, and -1 itself passes. Doing this before the release keeps a bad row from reaching the
    // unlocked step.
    for (const std::int32_t row : s.row) {
      if (row >= source.size()) throw std::invalid_argument("a triple row lies outside x");
    }
  }
  ChunkPartition out;
  {
    const ReleasedLock unlocked;
    out = partition_chunk(source, state.points(), first, tol, all);
  }
  return chunk_result(state, out, first);
}

py::tuple merge_chunk_of(const Metric& x, std::int32_t first, const std::string& metric,
                         const Labels& label, const Targets& vertex, const Metric& value,
                         std::int64_t step, std::int32_t steiner, std::int32_t into,
                         std::int32_t into_row, const Targets& before) {
  ChunkArrays state(label, vertex, value);
  CoordinateSource source = coordinates(x, metric);
  // `into_row` may be -1 but must otherwise be a row of x. With 10 rows the accepted values are -1
  // to 9.
  if (source.size() < label.shape(0) || into_row < -1 || into_row >= source.size()) {
    throw std::invalid_argument("a chunk's rows come first in x, then the hub's");
  }
  const std::int64_t id = checked_step(step);
  // Sorted in a copy so that the caller's array keeps its order; merge_chunk receives the ids in
  // ascending order.
  std::vector<std::int32_t> earlier(before.data(), before.data() + before.size());
  std::sort(earlier.begin(), earlier.end());
  ChunkPartition out;
  {
    const ReleasedLock unlocked;
    out = merge_chunk(source, state.points(), first, id, steiner, into, into_row, earlier);
  }
  return chunk_result(state, out, first);
}

using ZoneArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

template <class Chunk>
ListedZones listed_by(const Targets& points, const ZoneArray& zone, const py::array& chunk_of,
                      std::size_t chunks) {
  // The caller picks Chunk to match the array's own type, so a copy is made only when the memory
  // is not laid out contiguously. This may create a Python object and so comes before the lock is
  // released.
  const auto c = py::array_t<Chunk, py::array::c_style | py::array::forcecast>::ensure(chunk_of);
  // Declared after `c` on purpose: locals are destroyed in reverse order, so the lock is back
  // before `c` drops its reference to a Python array.
  const ReleasedLock unlocked;
  return split_listed(points.data(), static_cast<std::size_t>(points.size()), zone.data(), c.data(),
                      static_cast<std::size_t>(zone.size()), chunks);
}

py::tuple split_listed_of(const Targets& points, const ZoneArray& zone, const py::array& chunk_of,
                          std::size_t chunks) {
  // `zone` and `chunk_of` are both looked up by id and share one length, whereas `points` is a
  // list of ids and may be shorter.
  if (points.ndim() != 1 || zone.ndim() != 1 || chunk_of.ndim() != 1 ||
      chunk_of.size() != zone.size()) {
    throw std::invalid_argument("points, zone and chunk_of must be 1-D, zone and chunk_of by id");
  }
  ListedZones out;
  // The array is used in its own integer width, so a large uint8 array is not widened first. Other
  // types are refused rather than converted, which could change the chunk numbers.
  if (chunk_of.dtype().is(py::dtype::of<std::uint8_t>())) {
    out = listed_by<std::uint8_t>(points, zone, chunk_of, chunks);
  } else if (chunk_of.dtype().is(py::dtype::of<std::uint16_t>())) {
    out = listed_by<std::uint16_t>(points, zone, chunk_of, chunks);
  } else if (chunk_of.dtype().is(py::dtype::of<std::uint32_t>())) {
    out = listed_by<std::uint32_t>(points, zone, chunk_of, chunks);
  } else {
    throw std::invalid_argument("chunk_of must hold uint8, uint16 or uint32");
  }
  py::list zones;
  for (const std::vector<std::int32_t>& z : out.points) zones.append(id_array(z));
  // The spans arrive as one flat run, zone after zone, so with 5 chunks the count for zone 2 and
  // chunk 3 sits at position 13.
  py::array_t<std::int64_t> spans(
      {static_cast<py::ssize_t>(zone_count), static_cast<py::ssize_t>(chunks)});
  std::copy(out.spans.begin(), out.spans.end(), spans.mutable_data());
  return py::make_tuple(zones, spans);
}

py::array_t<std::int32_t> stream_shuffle(const Targets& ids, std::uint64_t key) {
  // Copies the ids first, since the shuffle works in place and the caller's array must stay as it
  // was.
  py::array_t<std::int32_t> out(ids.size(), ids.data());
  // A new stream is made from `key` on each call, so no state is carried over from an earlier
  // shuffle.
  StepStream stream{key};
  shuffle_ids(stream, out.mutable_data(), out.mutable_data() + out.size());
  return out;
}

}  // namespace

// The py::arg names are the keywords Python callers use, and they are matched to the C++
// parameters by position. Reordering a function's parameters therefore means reordering its names
// here, and renaming one breaks callers that pass it by keyword. The std::invalid_argument errors
// thrown by the checks reach Python as ValueError.
void register_construction(py::module_& m) {
  m.def("construct", &construct, py::arg("metric"), py::arg("n"), py::arg("tol"), py::arg("seed"),
        py::arg("parallel") = false, py::arg("n_threads") = 1,
        "The construction on condensed distances, every step drawing from its own stream "
        "keyed by `seed` and its place in the recursion; returns (edges, lengths) as an (E, 2) "
        "int64 array and E float64 lengths, edges ascending, Steiner ids N, N+1, ... The "
        "interpreter lock is released while it runs; the array is read in place, so writing to "
        "it meanwhile is the caller's race. The result depends on (metric, tol, seed) alone; "
        "`parallel` starts four partition workers for long point lists and `n_threads` runs "
        "zones on that many threads, with the same result.");
  m.def("construct_points", &construct_points, py::arg("x"), py::arg("metric"), py::arg("tol"),
        py::arg("seed"), py::arg("n_threads") = 1,
        "The seeded construction over an (N, d) float64 array, distances computed when read "
        "('euclidean', 'cosine' or 'manhattan'); returns (edges, lengths, stats), stats "
        "holding stored_cells. Memory grows with N; the lock is "
        "released and the array read in place. The tree is construct's for the same distances, "
        "whatever n_threads.");
  m.def("construct_graph", &construct_graph, py::arg("offsets"), py::arg("targets"), py::arg("tol"),
        py::arg("seed"), py::arg("n_threads") = 1,
        "The seeded construction over hop counts of an unweighted graph in compressed form "
        "(neighbours of v at targets[offsets[v]:offsets[v+1]]), found by resumable "
        "breadth-first searches; stats add searches and visited vertices.");
  m.def("construct_stored", &construct_stored, py::arg("metric"), py::arg("n"), py::arg("tol"),
        py::arg("seed"), py::arg("n_threads") = 1,
        "The seeded construction reading a condensed array or an N x N matrix (upper triangle) "
        "in place, with no size limit but memory; returns (edges, lengths, stats).");
  m.def("partition_chunk", &partition_chunk_of, py::arg("x"), py::arg("first"), py::arg("metric"),
        py::arg("tol"), py::arg("label"), py::arg("vertex"), py::arg("value"), py::arg("steps"),
        py::arg("pairs"),
        "One chunk's part of the partitions of the steps run on chunks: x holds the chunk's "
        "points (ids first, first + 1, ...) and then the rows of triple vertices; each step is "
        "(label, id, x, y, z, hub, row of x, row of y, row of z) with its triple's cells. "
        "Returns the new (label, vertex, value), each point's zone (255: none), the hub "
        "candidates ((id, step) and their three cells), the least cell with the hub per step "
        "and second-kind zone, and its points (step, side, id). The lock is released.");
  m.def("merge_chunk", &merge_chunk_of, py::arg("x"), py::arg("first"), py::arg("metric"),
        py::arg("label"), py::arg("vertex"), py::arg("value"), py::arg("step"), py::arg("steiner"),
        py::arg("into"), py::arg("into_row"), py::arg("before"),
        "After point `into` took the place of step `step`'s hub `steiner`: the chunk's points "
        "recorded before it (`before`) drop their cell with the hub, the others keep it as "
        "their cell with `into`; returns what partition_chunk returns, for that one step.");
  // This and root_stream_key are bound directly, without a wrapper, since they take and return
  // plain numbers. Python code can follow the keys down the recursion with them.
  m.def("stream_key", &child_stream_key, py::arg("parent"), py::arg("zone"),
        "The stream key of the step that the step keyed `parent` leads to through `zone`.");
  m.def("split_listed", &split_listed_of, py::arg("points"), py::arg("zone"), py::arg("chunk_of"),
        py::arg("chunks"),
        "A step's list split by zone: ([the points of zone 0..6 in list order], spans), spans "
        "(7, chunks) counting each zone's points by chunk, from each point's zone and chunk by id "
        "(chunk_of uint8, uint16 or uint32). The lock is released.");
  m.def("root_stream_key", &root_stream_key, py::arg("seed"), "The first step's stream key.");
  m.def("stream_shuffle", &stream_shuffle, py::arg("ids"), py::arg("key"),
        "The ids shuffled by the stream keyed `key`, as a step shuffles its zone.");
  // First link of the chain: its own part and the parts from construct_zones together are what
  // stitch_zones takes.
  m.def("split_zones", &split_zones, py::arg("x"), py::arg("metric"), py::arg("tol"),
        py::arg("seed"), py::arg("zone_points"), py::arg("n_threads") = 1,
        "construct_points' run for `seed` with every zone of at most zone_points points handed "
        "off instead of run: returns ((edges, lengths, detached), zones, steps): the part of "
        "the steps run here, the zones in the order handed, each (ids, points, triple, key, "
        "cell_ids, cell_values) in the run's ids, for construct_zones, and the number of steps "
        "run here. The lock is released.");
  m.def("construct_zones", &construct_zones, py::arg("x"), py::arg("n"), py::arg("metric"),
        py::arg("tol"), py::arg("ids"), py::arg("cell_ids"), py::arg("cell_values"),
        py::arg("zones"), py::arg("n_threads") = 1,
        "The steps of zones split_zones handed off, each (points, triple, key), run together "
        "on n_threads threads over x, the coordinates of the points `ids` names in that order "
        "(every point the zones list or name), of a run of n points, with the cells the zones "
        "read (cell_ids, cell_values): returns a part (edges, lengths, detached) per thread, in "
        "the run's ids. The lock is released.");
  m.def("stitch_zones", &stitch, py::arg("n"), py::arg("parts"),
        "The tree that the parts of one split run add up to, Steiner ids renumbered N, N+1, ...: "
        "(edges, lengths), construct_points' tree for the same run; the part that holds an "
        "edge last gives its length.");
  m.def("point_distances", &point_distances, py::arg("x"), py::arg("metric"),
        "Condensed distances between the rows of x, computed as construct_points computes "
        "them; the lock is released.");
  m.def("distances_from", &distances_from_point, py::arg("x"), py::arg("point"), py::arg("metric"),
        "Distances from row `point` of x to every row, as construct_points.");
  // The Python name matches the native function, but the binding goes through pair_path_lengths,
  // which builds the tree from the arrays and checks the shapes first.
  m.def("tree_pair_distances", &pair_path_lengths, py::arg("n_points"), py::arg("edges"),
        py::arg("lengths"), py::arg("u"), py::arg("v"),
        "Tree path lengths between the point pairs (u[k], v[k]); the lock is released.");
  m.def("point_pair_distances", &point_pair_distances, py::arg("x"), py::arg("u"), py::arg("v"),
        py::arg("metric"), "Distances between rows u[k] and v[k] of x, as construct_points.");
  m.def("tree_distortion", &distortion, py::arg("n_points"), py::arg("edges"), py::arg("lengths"),
        py::arg("metric"), py::arg("n_threads") = 1,
        "(average, maximum, l1, linf) of the tree's path lengths against condensed distances "
        "over all point pairs, streamed without an N x N array; the lock is released.");
  m.def("tree_point_distances", &tree_point_distances_of, py::arg("n_points"), py::arg("edges"),
        py::arg("lengths"), py::arg("n_threads") = 1,
        "Condensed path lengths between the tree's points; the lock is released.");
}

}  // namespace kelvaran
