// The breadth-first graph metric against the literal Floyd-Warshall, errors included.
#include <cstdlib>
#include <stdexcept>

#include "floyd_warshall.hpp"
#include "fuzz_input.hpp"
#include "metric/graph_metric.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvaran::fuzz::ByteReader in(data, size);
  kelvaran::Graph g;
  const int n = in.byte() % 40;
  // Indexing creates the entry, so vertices 0 to n - 1 exist even when no edge touches them.
  for (int v = 0; v < n; ++v) g.adjacency[v];
  while (!in.empty()) {
    const std::uint8_t b = in.byte();
    // Mostly ids in range; now and then one outside, which both must refuse.
    const std::int32_t u = b < 250 ? in.byte() % (n + 1) : in.vertex_id();
    // The modulus n + 1 stays nonzero when n is 0 and lets v equal n, an id just past the initial
    // vertices: with n = 5, byte 11 gives 5.
    const std::int32_t v = in.byte() % (n + 1);
    g.add_edge(u, v);
  }
  bool fast_threw = false;
  bool oracle_threw = false;
  kelvaran::CondensedMatrix fast(0);
  kelvaran::CondensedMatrix oracle(0);
  try {
    fast = kelvaran::shortest_path_metric(g, 0.1);
  } catch (const std::invalid_argument&) {
    // Only this exception type counts as a refusal; any other leaves the function and ends the
    // run.
    fast_threw = true;
  }
  try {
    oracle = kelvaran::testing::floyd_warshall(g, 0.1);
  } catch (const std::invalid_argument&) {
    oracle_threw = true;
  }
  if (fast_threw != oracle_threw) std::abort();
  if (fast_threw) return 0;
  if (fast.cell_count() != oracle.cell_count()) std::abort();
  // Cells must be equal as doubles, with no tolerance for rounding.
  for (std::size_t k = 0; k < fast.cell_count(); ++k)
    if (fast.data()[k] != oracle.data()[k]) std::abort();
  return 0;
}
