/*
 * Turns a list of weighted edges into a checked tree with compact vertex numbers, and measures
 * paths in it. Building renumbers the ids, lays the neighbours out in one flat array with a row
 * per vertex, sorts each row, and then runs the breadth-first rooting to prove that the edges
 * connect. The path walks rely on that proof, since they keep no visited marks. The centre and
 * height are both derived from those path lengths. Long loops call the interrupt check at
 * intervals, and it stops the work by throwing.
 */
#include "core/weighted_tree.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace kelvaran {

// Edge k joins u[k] and v[k] with lengths[k], so all three arrays must hold count entries. Ids
// below n_points are the points themselves; larger ones may have gaps and come in any order.
WeightedTree make_weighted_tree(std::int32_t n_points, const std::int64_t* u, const std::int64_t* v,
                                const double* lengths, std::size_t count,
                                const InterruptCheck& interrupted) {
  if (n_points < 1) throw std::invalid_argument("a tree needs at least one point");
  WeightedTree tree;
  tree.n_points = n_points;

  std::vector<std::int64_t> others;
  others.reserve(count + 1);
  for (std::size_t k = 0; k < count; ++k) {
    check_every(interrupted, k);
    for (const std::int64_t id : {u[k], v[k]}) {
      if (id < 0) throw std::invalid_argument("vertex id " + std::to_string(id) + " is negative");
      if (id >= n_points) others.push_back(id);
    }
    if (u[k] == v[k]) {
      throw std::invalid_argument("edge " + std::to_string(k) + " is a self-loop at vertex " +
                                  std::to_string(u[k]));
    }
  }
  std::sort(others.begin(), others.end());
  // The sort can't be interrupted midway, so a large one is followed by a check of its own.
  if (interrupted && others.size() >= kStepsPerCheck) interrupted();
  // Once sorted and distinct, an id's position gives its dense number, and the first and last ids
  // alone show whether there are gaps.
  others.erase(std::unique(others.begin(), others.end()), others.end());
  // Every point counts, even one that no edge names. With 3 points and edges 0-7, 1-7 and 2-7,
  // others is {7} and vertices is 4, which matches 3 edges + 1.
  const std::size_t vertices = static_cast<std::size_t>(n_points) + others.size();
  // Dense ids are stored as 32-bit signed integers, so the vertex count must fit in one.
  if (vertices > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("vector too long");
  }
  if (count + 1 != vertices) {
    throw std::invalid_argument("not a tree: " + std::to_string(count) + " edges over " +
                                std::to_string(vertices) + " vertices");
  }
  tree.original_id.resize(vertices);
  for (std::int32_t p = 0; p < n_points; ++p) tree.original_id[static_cast<std::size_t>(p)] = p;
  std::copy(others.begin(), others.end(), tree.original_id.begin() + n_points);
  // The construction numbers its Steiner vertices n_points, n_points + 1, ...: then every id is
  // its own dense id, and the searches are skipped.
  const bool numbered_densely =
      others.empty() || (others.front() == n_points &&
                         others.back() == n_points + static_cast<std::int64_t>(others.size()) - 1);
  // With n_points = 3 and others = {7, 12}, id 12 is at position 1 and becomes 4.
  const auto dense = [&](std::int64_t id) {
    if (id < n_points || numbered_densely) return static_cast<std::int32_t>(id);
    const auto it = std::lower_bound(others.begin(), others.end(), id);
    return static_cast<std::int32_t>(n_points + (it - others.begin()));
  };

  tree.edge_u.resize(count);
  tree.edge_v.resize(count);
  tree.length.assign(lengths, lengths + count);
  tree.offset.assign(vertices + 1, 0);
  for (std::size_t k = 0; k < count; ++k) {
    check_every(interrupted, k);
    tree.edge_u[k] = dense(u[k]);
    tree.edge_v[k] = dense(v[k]);
    // Each degree is counted one slot to the right, so that the running sum below turns offset[x]
    // into the start of row x. Degrees 1, 1, 1, 3 give offsets 0, 1, 2, 3, 6.
    ++tree.offset[static_cast<std::size_t>(tree.edge_u[k]) + 1];
    ++tree.offset[static_cast<std::size_t>(tree.edge_v[k]) + 1];
  }
  for (std::size_t i = 1; i <= vertices; ++i) tree.offset[i] += tree.offset[i - 1];
  tree.neighbour.resize(2 * count);
  tree.edge_of.resize(2 * count);
  // Write positions that advance as rows fill; offset itself must keep the row starts. The final
  // offset is an end, not a start, so it is left out.
  std::vector<std::size_t> fill(tree.offset.begin(), tree.offset.end() - 1);
  for (std::size_t k = 0; k < count; ++k) {
    const auto a = static_cast<std::size_t>(tree.edge_u[k]);
    const auto b = static_cast<std::size_t>(tree.edge_v[k]);
    tree.neighbour[fill[a]] = tree.edge_v[k];
    tree.edge_of[fill[a]++] = static_cast<std::int32_t>(k);
    tree.neighbour[fill[b]] = tree.edge_u[k];
    tree.edge_of[fill[b]++] = static_cast<std::int32_t>(k);
  }
  // Ascending neighbours, so that traversals and their results do not depend on edge order.
  std::vector<std::pair<std::int32_t, std::int32_t>> entries;
  for (std::size_t x = 0; x < vertices; ++x) {
    check_every(interrupted, x);
    entries.clear();
    for (std::size_t e = tree.offset[x]; e < tree.offset[x + 1]; ++e) {
      entries.emplace_back(tree.neighbour[e], tree.edge_of[e]);
    }
    std::sort(entries.begin(), entries.end());
    for (std::size_t e = 0; e < entries.size(); ++e) {
      // A repeated edge, in either direction, puts the same neighbour twice in the row, and
      // sorting makes the two adjacent.
      if (e > 0 && entries[e].first == entries[e - 1].first) {
        throw std::invalid_argument(
            "edge between vertices " + std::to_string(tree.original_id[x]) + " and " +
            std::to_string(tree.original_id[static_cast<std::size_t>(entries[e].first)]) +
            " appears twice");
      }
      tree.neighbour[tree.offset[x] + e] = entries[e].first;
      tree.edge_of[tree.offset[x] + e] = entries[e].second;
    }
  }
  // V - 1 edges and connected: a tree.
  const RootedOrder rooted = root_tree(tree, 0, interrupted);
  // The search reaches each vertex at most once, so a shorter order means some vertex can't be
  // reached from 0.
  if (rooted.order.size() != vertices) {
    throw std::invalid_argument("not a tree: the edges form more than one component");
  }
  return tree;
}

// Breadth-first search from root. In the resulting order each vertex comes after its parent, so a
// forward pass sees parents first and a backward pass sees children first.
RootedOrder root_tree(const WeightedTree& tree, std::int32_t root,
                      const InterruptCheck& interrupted) {
  const auto vertices = static_cast<std::size_t>(tree.vertex_count());
  if (root < 0 || static_cast<std::size_t>(root) >= vertices) {
    throw std::invalid_argument("index out of bounds");
  }
  RootedOrder out;
  // -2 marks a vertex not reached yet; -1 is kept for the root, which has no parent.
  out.parent.assign(vertices, -2);
  out.parent_edge.assign(vertices, -1);
  out.order.reserve(vertices);
  out.order.push_back(root);
  out.parent[static_cast<std::size_t>(root)] = -1;
  // The order doubles as the queue: it grows while head moves through it, and the loop ends when
  // head catches up.
  for (std::size_t head = 0; head < out.order.size(); ++head) {
    check_every(interrupted, head);
    const auto x = static_cast<std::size_t>(out.order[head]);
    for (std::size_t e = tree.offset[x]; e < tree.offset[x + 1]; ++e) {
      const auto y = static_cast<std::size_t>(tree.neighbour[e]);
      // Vertices are marked when queued, so the search ends even on edges that contain a cycle.
      // make_weighted_tree needs this, as it calls here before the edges are known to form a tree.
      if (out.parent[y] != -2) continue;
      out.parent[y] = static_cast<std::int32_t>(x);
      out.parent_edge[y] = tree.edge_of[e];
      out.order.push_back(static_cast<std::int32_t>(y));
    }
  }
  return out;
}

// Depth-first walk that fills lengths, indexed by dense id. The caller can pass the same lengths
// and walk again to reuse their storage; old contents do no harm, because each entry is written
// before it is read.
void path_lengths_from(const WeightedTree& tree, std::int32_t source, std::vector<double>& lengths,
                       TreeWalk& walk, const InterruptCheck& interrupted) {
  const auto vertices = static_cast<std::size_t>(tree.vertex_count());
  if (source < 0 || static_cast<std::size_t>(source) >= vertices) {
    throw std::invalid_argument("index out of bounds");
  }
  lengths.resize(vertices);
  walk.from.resize(vertices);
  walk.stack.clear();
  lengths[static_cast<std::size_t>(source)] = 0.0;
  walk.from[static_cast<std::size_t>(source)] = -1;
  walk.stack.push_back(source);
  for (std::size_t step = 0; !walk.stack.empty(); ++step) {
    check_every(interrupted, step);
    const auto x = static_cast<std::size_t>(walk.stack.back());
    walk.stack.pop_back();
    for (std::size_t e = tree.offset[x]; e < tree.offset[x + 1]; ++e) {
      const std::int32_t y = tree.neighbour[e];
      // In a tree only the neighbour we came from has been seen already, so this one test replaces
      // visited marks. On a graph with a cycle the walk would not end.
      if (y == walk.from[x]) continue;
      walk.from[static_cast<std::size_t>(y)] = static_cast<std::int32_t>(x);
      lengths[static_cast<std::size_t>(y)] =
          lengths[x] + tree.length[static_cast<std::size_t>(tree.edge_of[e])];
      walk.stack.push_back(y);
    }
  }
}

std::vector<double> path_lengths_from(const WeightedTree& tree, std::int32_t source,
                                      const InterruptCheck& interrupted) {
  std::vector<double> lengths;
  TreeWalk walk;
  path_lengths_from(tree, source, lengths, walk, interrupted);
  return lengths;
}

namespace {

// On equal lengths this picks the lowest dense id, which keeps the choice repeatable.
std::int32_t farthest(const std::vector<double>& lengths) {
  return static_cast<std::int32_t>(std::max_element(lengths.begin(), lengths.end()) -
                                   lengths.begin());
}

}  // namespace

// Two sweeps find the ends of a longest path, and the farther of those ends gives each vertex its
// height, provided no length is negative. On a path 0-1-2 with lengths 1 and 3, the ends are 2 and
// 0, the heights are 4, 3, 4, and the centre is 1.
std::int32_t tree_centre(const WeightedTree& tree, const InterruptCheck& interrupted) {
  const std::int32_t x = farthest(path_lengths_from(tree, 0, interrupted));
  const std::vector<double> from_x = path_lengths_from(tree, x, interrupted);
  const std::vector<double> from_y = path_lengths_from(tree, farthest(from_x), interrupted);
  // In a tree the farthest vertex from anywhere is an end of a diameter.
  std::int32_t best = 0;
  double best_height = std::numeric_limits<double>::infinity();
  for (std::size_t v = 0; v < from_x.size(); ++v) {
    const double height = std::max(from_x[v], from_y[v]);
    // The strict comparison keeps the lowest dense id among equally central vertices.
    if (height < best_height) {
      best_height = height;
      best = static_cast<std::int32_t>(v);
    }
  }
  return best;
}

double tree_height(const WeightedTree& tree, std::int32_t root) {
  const std::vector<double> lengths = path_lengths_from(tree, root);
  // The maximum exists because a tree has at least one vertex, and the root's own 0.0 keeps the
  // result from going below zero.
  return *std::max_element(lengths.begin(), lengths.end());
}

}  // namespace kelvaran
