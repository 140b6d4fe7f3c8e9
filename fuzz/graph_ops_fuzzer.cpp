// Random sequences of graph edits; after each one the graph's invariants must hold.
#include <cstdlib>

#include "core/graph.hpp"
#include "fuzz_input.hpp"
#include "graph_edits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvaran::fuzz::ByteReader in(data, size);
  kelvaran::Graph g;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const std::int32_t u = in.vertex_id();
    const std::int32_t v = in.vertex_id();
    kelvaran::testing::apply_edit(g, op, u, v);
    if (!kelvaran::testing::invariant_fault(g).empty()) std::abort();
  }
  return 0;
}
