#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace kelvaran {

// Vertex id -> strictly ascending list of neighbours. Ordered by signed id.
using AdjacencyMap = std::map<std::int32_t, std::vector<std::int32_t>>;

// A simple undirected graph over 32-bit ids: the graph Python callers edit and the tree that
// the construction grows. Invariants kept by every public operation: each list is strictly
// ascending, no vertex lists itself, and v is in u's list exactly when u is in v's.
// The directed operations change one side only; callers use them in mirrored pairs.
// A missing vertex or edge is never an error. Edge tests are binary searches; insertions
// shift. Not synchronised: one writer at a time, and no readers while it writes.
struct Graph {
  AdjacencyMap adjacency;

  // Adds u-v, creating missing endpoints; nothing at all when u == v.
  void add_edge(std::int32_t u, std::int32_t v);
  // Removes u-v where present; creates nothing, leaves isolated endpoints in place.
  void remove_edge(std::int32_t u, std::int32_t v);
  // Merges v into u: v's other neighbours become u's, v disappears. Creates u when missing.
  // Nothing happens when v is absent or isolated, or when u == v.
  void retract(std::int32_t u, std::int32_t v);
  // Removes v and all its edges.
  void remove_vertex(std::int32_t v);
  // A deep copy of the adjacency.
  AdjacencyMap adj_list() const;

  // Puts v into u's list (creating u); nothing when u == v or v is already there.
  void add_directed_edge(std::int32_t u, std::int32_t v);
  // Takes v out of u's list (creating u's entry if it was missing).
  void remove_directed_edge(std::int32_t u, std::int32_t v);
};

// retract()'s edits short of dropping v, for any graph with Graph's directed operations: v's
// neighbours (as listed before the call, other than u) become u's, and u no longer lists v.
template <class G, class List>
void move_edges(G& graph, std::int32_t u, std::int32_t v, const List& neighbours) {
  for (const std::int32_t c : neighbours) {
    if (c == u) continue;
    graph.remove_directed_edge(c, v);
    graph.add_directed_edge(c, u);
    graph.add_directed_edge(u, c);
  }
  graph.remove_directed_edge(u, v);
}

// True when the sorted list holds v.
bool contains_sorted(const std::vector<std::int32_t>& list, std::int32_t v);

}  // namespace kelvaran
