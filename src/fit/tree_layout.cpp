/*
 * Turns a tree into flat arrays indexed by depth-first preorder position, with the root at a
 * vertex that splits the points evenly. In that order a subtree is one run of positions, and the
 * points below an edge are one run of ranks, lo to hi. make_tree_layout builds the arrays;
 * number_edges_by_position may then renumber the edges to follow the positions. The permutation it
 * returns is what to_layout_order and to_tree_order need to carry per-edge values between the two
 * numberings.
 */
#include "fit/tree_layout.hpp"

#include <stdexcept>
#include <utility>

namespace kelvaran {

namespace {

// A vertex whose removal leaves no component with more than half the points.
std::int32_t point_centroid(const WeightedTree& tree) {
  const RootedOrder r = root_tree(tree, 0);
  const auto V = r.order.size();
  std::vector<std::int32_t> below(V, 0);
  // Backwards through the order, so that a vertex's count is complete before it is added to its
  // parent's; ids below n_points are the points.
  for (std::size_t k = V; k-- > 0;) {
    const auto x = static_cast<std::size_t>(r.order[k]);
    if (r.order[k] < tree.n_points) ++below[x];
    if (r.parent[x] >= 0) below[static_cast<std::size_t>(r.parent[x])] += below[x];
  }
  // Walk down from vertex 0 while some child holds more than half the points; two children cannot
  // both do so. The part left behind then has less than half. On a path 0-1-2-3-4 of five points
  // the counts are 5, 4, 3, 2, 1, so the walk goes to 1, then 2, and stops because 2 * 2 is not
  // above 5.
  std::int32_t at = 0;
  for (;;) {
    std::int32_t next = -1;
    const auto x = static_cast<std::size_t>(at);
    for (std::size_t k = tree.offset[x]; k < tree.offset[x + 1]; ++k) {
      const std::int32_t y = tree.neighbour[k];
      if (r.parent[static_cast<std::size_t>(y)] == at &&
          2 * below[static_cast<std::size_t>(y)] > tree.n_points) {
        next = y;
      }
    }
    if (next < 0) return at;
    at = next;
  }
}

}  // namespace

TreeLayout make_tree_layout(const WeightedTree& tree) {
  TreeLayout L;
  L.n = tree.n_points;
  L.v = tree.vertex_count();
  L.e = tree.edge_count();
  const auto V = static_cast<std::size_t>(L.v);
  std::vector<std::int32_t> order;
  order.reserve(V);
  std::vector<std::int32_t> pos_of(V, -1);
  std::vector<std::int32_t> parent_vertex(V, -1), parent_edge(V, -1);
  std::vector<char> seen(V, 0);
  const std::int32_t root = point_centroid(tree);
  std::vector<std::int32_t> stack{root};
  seen[static_cast<std::size_t>(root)] = 1;
  while (!stack.empty()) {
    const std::int32_t x = stack.back();
    stack.pop_back();
    pos_of[static_cast<std::size_t>(x)] = static_cast<std::int32_t>(order.size());
    order.push_back(x);
    const auto ux = static_cast<std::size_t>(x);
    // Pushed in reverse, so the first neighbour is popped first and its whole subtree is numbered
    // before the next neighbour.
    for (std::size_t k = tree.offset[ux + 1]; k-- > tree.offset[ux];) {
      const auto y = static_cast<std::size_t>(tree.neighbour[k]);
      if (seen[y]) continue;
      seen[y] = 1;
      parent_vertex[y] = x;
      parent_edge[y] = tree.edge_of[k];
      stack.push_back(static_cast<std::int32_t>(y));
    }
  }
  if (order.size() != V) throw std::invalid_argument("not a tree: it is not connected");

  L.parent.resize(V);
  L.edge.resize(V);
  L.end.resize(V);
  L.below_at.assign(V, 0.0);
  std::vector<std::int32_t> size(V, 1);
  for (std::size_t k = 0; k < V; ++k) {
    const auto x = static_cast<std::size_t>(order[k]);
    // Parents are stored as positions, not vertex ids; the root, at position 0, has -1 for both
    // parent and edge.
    L.parent[k] = parent_vertex[x] < 0 ? -1 : pos_of[static_cast<std::size_t>(parent_vertex[x])];
    L.edge[k] = parent_edge[x];
    if (order[k] < L.n) L.below_at[k] = 1.0;
  }
  // A parent's position is smaller than its children's, so going down from the end adds only
  // finished subtree totals.
  for (std::size_t k = V; k-- > 1;) {
    const auto p = static_cast<std::size_t>(L.parent[k]);
    size[p] += size[k];
    L.below_at[p] += L.below_at[k];
  }
  // points before each position, to turn position intervals into rank intervals
  std::vector<std::int32_t> points_before(V + 1, 0);
  L.point_pos.resize(static_cast<std::size_t>(L.n));
  L.point_rank.resize(static_cast<std::size_t>(L.n));
  for (std::size_t k = 0; k < V; ++k) {
    const bool point = order[k] < L.n;
    if (point) {
      const auto j = static_cast<std::size_t>(order[k]);
      L.point_pos[j] = static_cast<std::int32_t>(k);
      L.point_rank[j] = points_before[k];
    }
    points_before[k + 1] = points_before[k] + (point ? 1 : 0);
  }
  L.lo.assign(L.e, 0);
  L.hi.assign(L.e, 0);
  // Edges the walk did not use keep these defaults: an empty interval, and fixed.
  L.fixed.assign(L.e, 1);
  for (std::size_t k = 0; k < V; ++k) {
    L.end[k] = static_cast<std::int32_t>(k) + size[k];
    if (L.edge[k] < 0) continue;
    const auto ed = static_cast<std::size_t>(L.edge[k]);
    // For a path 0-1-2 of points rooted at 1, with 0 visited first, the positions hold 1, 0, 2;
    // the edge to 0 gets ranks [1, 2) and the edge to 2 gets [2, 3).
    L.lo[ed] = points_before[k];
    L.hi[ed] = points_before[static_cast<std::size_t>(L.end[k])];
    const std::int32_t below = L.hi[ed] - L.lo[ed];
    // With no point, or every point, below it, an edge separates no two points and so lies on no
    // path between them.
    L.fixed[ed] = (below == 0 || below == L.n) ? 1 : 0;
  }
  return L;
}

// The edge above position k becomes edge k - 1, and the result maps new numbers to old: if edge 7
// was above position 3, it is now 2 and old_of[2] is 7. The old numbering is gone from L
// afterwards, so the caller needs the result to convert its own per-edge arrays.
std::vector<std::int32_t> number_edges_by_position(TreeLayout& L) {
  const auto V = static_cast<std::size_t>(L.v);
  std::vector<std::int32_t> old_of;
  old_of.reserve(L.e);
  std::vector<char> placed(L.e, 0);
  for (std::size_t k = 1; k < V; ++k) {
    placed[static_cast<std::size_t>(L.edge[k])] = 1;
    old_of.push_back(L.edge[k]);
    L.edge[k] = static_cast<std::int32_t>(k - 1);
  }
  // Edges above no position go last, in their old order, which makes old_of a full permutation.
  for (std::size_t e = 0; e < L.e; ++e) {
    if (!placed[e]) old_of.push_back(static_cast<std::int32_t>(e));
  }
  std::vector<std::int32_t> lo(L.e), hi(L.e);
  std::vector<char> fixed(L.e);
  for (std::size_t e = 0; e < L.e; ++e) {
    const auto old = static_cast<std::size_t>(old_of[e]);
    lo[e] = L.lo[old];
    hi[e] = L.hi[old];
    fixed[e] = L.fixed[old];
  }
  L.lo = std::move(lo);
  L.hi = std::move(hi);
  L.fixed = std::move(fixed);
  return old_of;
}

std::vector<double> to_layout_order(const std::vector<double>& values,
                                    const std::vector<std::int32_t>& old_of) {
  std::vector<double> out(old_of.size());
  for (std::size_t e = 0; e < old_of.size(); ++e) {
    out[e] = values[static_cast<std::size_t>(old_of[e])];
  }
  return out;
}

// The inverse of to_layout_order. With old_of {2, 0, 1}, the tree values {10, 20, 30} become {30,
// 10, 20} there, and this puts them back. It relies on old_of naming every edge once.
std::vector<double> to_tree_order(const std::vector<double>& values,
                                  const std::vector<std::int32_t>& old_of) {
  std::vector<double> out(old_of.size());
  for (std::size_t e = 0; e < old_of.size(); ++e) {
    out[static_cast<std::size_t>(old_of[e])] = values[e];
  }
  return out;
}

}  // namespace kelvaran
