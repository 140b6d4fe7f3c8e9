#include "treerep/treerep.hpp"

#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/random_source.hpp"
#include "metric/graph_metric.hpp"
#include "treerep/run_variables.hpp"
#include "treerep/step.hpp"

namespace kelvaran {

double treerep_tol = 0.1;
std::int32_t treerep_n = 0;

namespace {

double edge_length(double cell) { return cell < 0.0 ? 0.0 : cell; }

// Fewer than three points: no triple to start from, so no Steiner vertex and no draw.
EdgeWeightMap trivial_tree(const double* cell) {
  EdgeWeightMap edges;
  if (cell != nullptr) edges.emplace(std::make_pair(0, 1), edge_length(*cell));
  return edges;
}

// Number of vertices of the working matrix; the cell limit is checked before any allocation.
std::int32_t working_size(std::int32_t n) {
  const std::int64_t m = 2 * static_cast<std::int64_t>(n);
  if (m > std::numeric_limits<std::int32_t>::max()) throw std::length_error("vector too long");
  CondensedMatrix::cell_count_for(static_cast<std::int32_t>(m));
  return static_cast<std::int32_t>(m);
}

EdgeWeightMap grow_tree(CondensedMatrix& W, std::int32_t n) {
  std::vector<std::int32_t> points(static_cast<std::size_t>(n));
  std::iota(points.begin(), points.end(), 0);
  shuffle_ids(shared_rng(), points.data(), points.data() + points.size());
  const std::int32_t x = points.back();
  points.pop_back();
  const std::int32_t y = points.back();
  points.pop_back();
  const std::int32_t z = points.back();
  points.pop_back();

  SteinerPool pool;
  pool.reserve(static_cast<std::size_t>(n));
  for (std::int32_t id = 2 * n - 1; id >= n; --id) pool.push_back(id);

  Graph tree;
  treerep_step(tree, W, points, pool, x, y, z);

  // Each edge once, from its smaller end; ascending keys make every insertion a hint at the end.
  // Negative cells read as 0.0; no other cell is looked at again, so none is rewritten.
  EdgeWeightMap edges;
  for (const auto& [k, neighbours] : tree.adjacency) {
    for (const std::int32_t l : neighbours) {
      if (l > k) edges.emplace_hint(edges.end(), std::make_pair(k, l), edge_length(W.get(k, l)));
    }
  }
  return edges;
}

EdgeWeightMap run(std::int32_t n, double tol, const double* cells) {
  treerep_tol = tol;
  treerep_n = n;
  if (n < 3) return trivial_tree(n == 2 ? cells : nullptr);
  // The input block is read in place and taken over cell by cell when the construction
  // writes it: copying it would cost as much as the whole construction.
  CondensedMatrix W = CondensedMatrix::backed_by(n, cells, working_size(n));
  return grow_tree(W, n);
}

}  // namespace

EdgeWeightMap run_treerep(const CondensedMatrix& metric, double tol) {
  return run(metric.N(), tol, metric.data());
}

EdgeWeightMap treerep(const double* values, std::size_t count, std::int32_t N, double tol) {
  if (N < 2) throw std::invalid_argument("array must be size N*(N-1)/2");
  const std::int64_t expected = static_cast<std::int64_t>(N) * (N - 1) / 2;
  if (static_cast<std::uint64_t>(expected) != count) {
    throw std::invalid_argument("array must be size N*(N-1)/2");
  }
  CondensedMatrix::cell_count_for(N);
  return run(N, tol, values);
}

EdgeWeightMap treerep_graph(const Graph& G, double tol) {
  return run_treerep(shortest_path_metric(G, /*relax_margin=*/0.1), tol);
}

}  // namespace kelvaran
