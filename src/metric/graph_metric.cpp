/*
 * Turns adjacency lists into a condensed matrix of hop counts. The edges are first flattened into
 * one symmetric row array, then a breadth-first search from each vertex except the last fills that
 * vertex's row. The margin, the vertex count and the edge ids are checked in that order before any
 * search starts, and the depth and queue buffers are allocated once and reused.
 */
#include "metric/graph_metric.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kelvaran {
namespace {

// Undirected adjacency in compressed rows. Every stored entry u -> v contributes both
// directions, so a neighbour listed on one side only still joins the pair.
struct CompressedAdjacency {
  std::vector<std::size_t> offsets;
  std::vector<std::int32_t> targets;
};

// Two passes over the same lists: the first checks ids and counts, the second places. The second
// relies on the first for both the slot sizes and the id checks.
CompressedAdjacency compress(const Graph& graph, std::int32_t n) {
  CompressedAdjacency csr;
  csr.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  const auto in_range = [n](std::int32_t id) { return id >= 0 && id < n; };
  for (const auto& [u, list] : graph.adjacency) {
    for (const std::int32_t v : list) {
      if (!in_range(u) || !in_range(v)) throw std::invalid_argument("index out of bounds");
      ++csr.offsets[static_cast<std::size_t>(u) + 1];
      ++csr.offsets[static_cast<std::size_t>(v) + 1];
    }
  }
  // Turns counts into row starts: with n = 3 and the single entry 0 -> 1, {0, 1, 1, 0} becomes {0,
  // 1, 2, 2}, so vertex 2 gets an empty row.
  for (std::size_t i = 1; i < csr.offsets.size(); ++i) csr.offsets[i] += csr.offsets[i - 1];
  csr.targets.resize(csr.offsets.back());
  std::vector<std::size_t> fill(csr.offsets.begin(), csr.offsets.end() - 1);
  for (const auto& [u, list] : graph.adjacency) {
    for (const std::int32_t v : list) {
      csr.targets[fill[static_cast<std::size_t>(u)]++] = v;
      csr.targets[fill[static_cast<std::size_t>(v)]++] = u;
    }
  }
  return csr;
}

}  // namespace

CondensedMatrix shortest_path_metric(const Graph& graph, double relax_margin,
                                     const InterruptCheck& interrupted) {
  // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
  if (!(relax_margin >= 0.0 && relax_margin < 1.0)) {
    throw std::invalid_argument("relax_margin must lie in [0, 1)");
  }
  if (graph.adjacency.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("vector too long");
  }
  const auto n = static_cast<std::int32_t>(graph.adjacency.size());
  CondensedMatrix::cell_count_for(n);  // the size error comes before any other
  const CompressedAdjacency csr = compress(graph, n);
  CondensedMatrix metric(n);

  constexpr double inf = std::numeric_limits<double>::infinity();
  const auto count = static_cast<std::size_t>(n);
  std::vector<std::int32_t> depth(count);
  std::vector<std::int32_t> queue(count);
  for (std::int32_t source = 0; source + 1 < n; ++source) {
    if (interrupted) interrupted();
    std::fill(depth.begin(), depth.end(), -1);
    depth[static_cast<std::size_t>(source)] = 0;
    std::size_t head = 0;
    std::size_t tail = 0;
    queue[tail++] = source;
    while (head < tail) {
      const auto u = static_cast<std::size_t>(queue[head++]);
      const std::int32_t next = depth[u] + 1;
      for (std::size_t e = csr.offsets[u]; e < csr.offsets[u + 1]; ++e) {
        const auto v = static_cast<std::size_t>(csr.targets[e]);
        // A depth of -1 marks a vertex not reached yet. Setting it on discovery lets a vertex
        // enter the queue only once per search, so n slots suffice even with repeated edges or
        // self-loops.
        if (depth[v] < 0) {
          depth[v] = next;
          queue[tail++] = static_cast<std::int32_t>(v);
        }
      }
    }
    // Row `source` of the condensed layout is contiguous: cells (source, source+1..n-1).
    double* row = &metric.at(source, source + 1);
    for (std::int32_t j = source + 1; j < n; ++j) {
      const std::int32_t d = depth[static_cast<std::size_t>(j)];
      row[j - source - 1] = d < 0 ? inf : static_cast<double>(d);
    }
  }
  return metric;
}

}  // namespace kelvaran
