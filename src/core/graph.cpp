#include "core/graph.hpp"

#include <algorithm>

namespace kelvaran {

bool contains_sorted(const std::vector<std::int32_t>& list, std::int32_t v) {
  const auto it = std::lower_bound(list.begin(), list.end(), v);
  return it != list.end() && *it == v;
}

void Graph::add_directed_edge(std::int32_t u, std::int32_t v) {
  if (u == v) return;
  auto& list = adjacency[u];
  const auto it = std::lower_bound(list.begin(), list.end(), v);
  if (it != list.end() && *it == v) return;
  list.insert(it, v);
}

void Graph::remove_directed_edge(std::int32_t u, std::int32_t v) {
  auto& list = adjacency[u];
  const auto it = std::lower_bound(list.begin(), list.end(), v);
  if (it != list.end() && *it == v) list.erase(it);
}

void Graph::add_edge(std::int32_t u, std::int32_t v) {
  add_directed_edge(u, v);
  add_directed_edge(v, u);
}

void Graph::remove_edge(std::int32_t u, std::int32_t v) {
  if (adjacency.count(u) != 0) remove_directed_edge(u, v);
  if (adjacency.count(v) != 0) remove_directed_edge(v, u);
}

void Graph::remove_vertex(std::int32_t v) {
  const auto entry = adjacency.find(v);
  if (entry == adjacency.end()) return;
  for (const std::int32_t c : entry->second) {
    auto& list = adjacency.find(c)->second;  // present by symmetry
    const auto it = std::lower_bound(list.begin(), list.end(), v);
    if (it != list.end() && *it == v) list.erase(it);
  }
  adjacency.erase(entry);
}

void Graph::retract(std::int32_t u, std::int32_t v) {
  // Merging a vertex into itself would drop its entry while its neighbours still list it.
  if (u == v) return;
  const auto entry = adjacency.find(v);
  if (entry == adjacency.end() || entry->second.empty()) return;
  // The loop never touches v's own list (no list holds its own vertex), so iterating it
  // directly is safe; map references stay valid across the insertions of u.
  move_edges(*this, u, v, entry->second);
  adjacency.erase(v);
}

AdjacencyMap Graph::adj_list() const { return adjacency; }

}  // namespace kelvaran
