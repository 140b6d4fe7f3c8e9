// Random sequences of graph edits; after each one the graph's invariants must hold.
#include <cstdlib>

#include "core/graph.hpp"
#include "fuzz_input.hpp"

namespace {

void check_invariants(const kelvaran::Graph& g) {
  for (const auto& [u, list] : g.adjacency) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (list[k] == u) std::abort();
      if (k > 0 && !(list[k - 1] < list[k])) std::abort();
      const auto other = g.adjacency.find(list[k]);
      if (other == g.adjacency.end() || !kelvaran::contains_sorted(other->second, u)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvaran::fuzz::ByteReader in(data, size);
  kelvaran::Graph g;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const std::int32_t u = in.vertex_id();
    const std::int32_t v = in.vertex_id();
    switch (op % 4) {
      case 0:
        g.add_edge(u, v);
        break;
      case 1:
        g.remove_edge(u, v);
        break;
      case 2:
        g.retract(u, v);
        break;
      default:
        g.remove_vertex(u);
        break;
    }
    check_invariants(g);
  }
  return 0;
}
