#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/graph.hpp"
#include "core/huge_page_allocator.hpp"
#include "treerep/neighbour_list.hpp"

namespace kelvaran {

// The tree a construction grows: Graph's operations with Graph's results (each list strictly
// ascending, no vertex listing itself, edges kept in mirrored pairs by the callers), but each
// vertex found by hashing its id. A run edits its tree at every step, and over millions of
// vertices an ordered map walks some twenty nodes for each lookup. Ids are non-negative; a
// negative one is refused with std::invalid_argument.
class TreeGraph {
 public:
  // As Graph's operations of the same names.
  void add_edge(std::int32_t u, std::int32_t v);
  void add_directed_edge(std::int32_t u, std::int32_t v);
  void remove_directed_edge(std::int32_t u, std::int32_t v);
  void remove_edge(std::int32_t u, std::int32_t v);
  void retract(std::int32_t u, std::int32_t v);

  // v's list, null when v has no entry.
  const NeighbourList* neighbours(std::int32_t v) const;
  // Vertices with an entry (an empty list counts).
  std::size_t vertex_count() const { return size_; }
  // Calls f(vertex, list) for every entry, vertices ascending, as Graph's adjacency iterates.
  template <class F>
  void for_each_vertex(const F& f) const {
    for (const std::size_t s : ascending_slots()) f(keys_[s], lists_[s]);
  }
  // The entries as Graph's adjacency holds them.
  AdjacencyMap adjacency() const;

 private:
  static constexpr std::int32_t empty_key = -1;
  std::size_t home(std::int32_t v) const {
    return (static_cast<std::uint32_t>(v) * 2654435761u) & (keys_.size() - 1);
  }
  // The slot of v's entry, or keys_.size() when there is none.
  std::size_t find(std::int32_t v) const;
  // v's list, its entry created when missing.
  NeighbourList& entry(std::int32_t v);
  void erase(std::int32_t v);
  void grow();
  std::vector<std::size_t> ascending_slots() const;

  LargeVector<std::int32_t> keys_;
  LargeVector<NeighbourList> lists_;
  std::size_t size_ = 0;
};

}  // namespace kelvaran
