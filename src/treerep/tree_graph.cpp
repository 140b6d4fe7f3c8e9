/*
 * Keeps neighbour lists in an open-addressed hash table. keys_ and lists_ are parallel arrays, and
 * a vertex sits at its home slot or further along an unbroken run of used slots. Lookups walk that
 * run through find, edits that may need a new vertex go through entry, and erase closes the gap it
 * makes. Iteration sorts the used slots by id, so its order does not depend on the table's layout.
 */
#include "treerep/tree_graph.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kelvaran {

std::size_t TreeGraph::find(std::int32_t v) const {
  // Before the first grow there are no slots and the mask would wrap. Past this check the probe
  // loop ends, because at least half the slots are free.
  if (size_ == 0) return keys_.size();
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t s = home(v);; s = (s + 1) & mask) {
    if (keys_[s] == v) return s;
    if (keys_[s] == empty_key) return keys_.size();
  }
}

// The reference lasts only until the next call that creates or erases an entry, since either may
// move lists.
NeighbourList& TreeGraph::entry(std::int32_t v) {
  if (v < 0) throw std::invalid_argument("tree vertex ids are non-negative");
  // At most half full, so that probe runs stay short.
  if (2 * (size_ + 1) > keys_.size()) grow();
  const std::size_t mask = keys_.size() - 1;
  std::size_t s = home(v);
  while (keys_[s] != v && keys_[s] != empty_key) s = (s + 1) & mask;
  if (keys_[s] == empty_key) {
    keys_[s] = v;
    ++size_;
  }
  return lists_[s];
}

void TreeGraph::grow() {
  const std::size_t capacity = keys_.empty() ? 16 : 2 * keys_.size();
  // home computes 32 bits, so a slot past 2^32 could never be a home.
  if (capacity > (std::size_t{1} << 32)) throw std::length_error("too many tree vertices");
  LargeVector<std::int32_t> keys(capacity, empty_key);
  LargeVector<NeighbourList> lists(capacity);
  std::swap(keys, keys_);
  std::swap(lists, lists_);
  const std::size_t mask = capacity - 1;
  for (std::size_t old = 0; old < keys.size(); ++old) {
    if (keys[old] == empty_key) continue;
    // home now masks with the doubled capacity, so each key is placed afresh; keys are distinct,
    // so the first free slot will do.
    std::size_t s = home(keys[old]);
    while (keys_[s] != empty_key) s = (s + 1) & mask;
    keys_[s] = keys[old];
    lists_[s] = std::move(lists[old]);
  }
}

void TreeGraph::erase(std::int32_t v) {
  std::size_t hole = find(v);
  if (hole == keys_.size()) return;
  const std::size_t mask = keys_.size() - 1;
  // Backward shift: a later entry of the probe run moves into the hole unless its home lies
  // between the hole and its place, so every entry stays reachable from its home.
  for (std::size_t s = (hole + 1) & mask; keys_[s] != empty_key; s = (s + 1) & mask) {
    // With 16 slots, a hole at 5 and an entry at 7: home 4 gives 3 >= 2 and it moves, home 6 gives
    // 1 < 2 and it stays.
    if (((s - home(keys_[s])) & mask) >= ((s - hole) & mask)) {
      keys_[hole] = keys_[s];
      lists_[hole] = std::move(lists_[s]);
      hole = s;
    }
  }
  keys_[hole] = empty_key;
  lists_[hole] = NeighbourList();
  --size_;
}

void TreeGraph::add_edge(std::int32_t u, std::int32_t v) {
  add_directed_edge(u, v);
  add_directed_edge(v, u);
}

void TreeGraph::add_directed_edge(std::int32_t u, std::int32_t v) {
  if (u == v) return;
  entry(u).insert(v);
}

void TreeGraph::remove_directed_edge(std::int32_t u, std::int32_t v) { entry(u).erase(v); }

// An end without an entry is skipped, because remove_directed_edge goes through entry and would
// create an empty one for it.
void TreeGraph::remove_edge(std::int32_t u, std::int32_t v) {
  if (find(u) != keys_.size()) remove_directed_edge(u, v);
  if (find(v) != keys_.size()) remove_directed_edge(v, u);
}

void TreeGraph::retract(std::int32_t u, std::int32_t v) {
  if (u == v) return;
  const std::size_t at = find(v);
  if (at == keys_.size() || lists_[at].empty()) return;
  // A copy: creating u's entry may move v's.
  const NeighbourList others = lists_[at];
  move_edges(*this, u, v, others);
  erase(v);
}

const NeighbourList* TreeGraph::neighbours(std::int32_t v) const {
  const std::size_t at = find(v);
  return at == keys_.size() ? nullptr : &lists_[at];
}

std::vector<std::size_t> TreeGraph::ascending_slots() const {
  std::vector<std::pair<std::int32_t, std::size_t>> held;
  held.reserve(size_);
  for (std::size_t s = 0; s < keys_.size(); ++s) {
    if (keys_[s] != empty_key) held.emplace_back(keys_[s], s);
  }
  std::sort(held.begin(), held.end());
  std::vector<std::size_t> slots(held.size());
  for (std::size_t k = 0; k < held.size(); ++k) slots[k] = held[k].second;
  return slots;
}

AdjacencyMap TreeGraph::adjacency() const {
  AdjacencyMap out;
  for_each_vertex([&out](std::int32_t v, const NeighbourList& list) {
    out.emplace_hint(out.end(), v, std::vector<std::int32_t>(list.begin(), list.end()));
  });
  return out;
}

}  // namespace kelvaran
