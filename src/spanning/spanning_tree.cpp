/*
 * Turns a compressed graph into a spanning tree, or into a vertex suited to be its root. Public
 * calls first pass their input through simplify, and from then on edges are known by their index
 * in SimpleGraph: searches record parent edges, union-find joins their ends, and from_edges writes
 * out the kept ones. Searches leave unreached vertices out of their order, which is how a
 * disconnected graph is detected before anything relies on parent edges. Nothing is shared between
 * calls, and an interruption callback is passed down to the long loops.
 */
#include "spanning/spanning_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

namespace kelvaran {

namespace {

// Work between two interruption checks.
constexpr std::size_t kCheckEvery = std::size_t{1} << 16;

void check(const InterruptCheck& interrupted, std::size_t step) {
  // Step 0 passes the test too, so a loop calls the callback once at its start, however short it
  // is.
  if (interrupted && step % kCheckEvery == 0) interrupted();
}

// The distinct edges a < b, ascending, with their least weight, and a compressed adjacency
// naming each entry's edge; neighbours ascend.
struct SimpleGraph {
  std::int32_t n = 0;
  bool weighted = false;
  std::vector<std::int32_t> a, b;
  std::vector<double> w;
  // Holds n + 1 entries: the slots of v in neighbour and edge_of run from offset[v] up to offset[v
  // + 1]. Each edge fills two slots, one per end.
  std::vector<std::size_t> offset;
  std::vector<std::int32_t> neighbour;
  std::vector<std::int32_t> edge_of;

  // Counts distinct neighbours, since repeats and self-loops are gone by the time the offsets are
  // built.
  std::size_t degree(std::int32_t v) const {
    return offset[static_cast<std::size_t>(v) + 1] - offset[static_cast<std::size_t>(v)];
  }
};

SimpleGraph simplify(const CompressedGraph& g, const InterruptCheck& interrupted) {
  if (g.n < 1) throw std::invalid_argument("the graph has no vertices");
  const auto n = static_cast<std::size_t>(g.n);
  const std::size_t entries = g.target.size();
  // The size test comes first so that front() and back() have an element to read. Together the
  // tests keep each range inside target, because offsets that start at 0, never fall and end at
  // the entry count cannot leave it. A negative last offset turns into a huge unsigned value and
  // fails the comparison.
  if (g.offset.size() != n + 1 || g.offset.front() != 0 ||
      static_cast<std::uint64_t>(g.offset.back()) != entries ||
      !std::is_sorted(g.offset.begin(), g.offset.end())) {
    throw std::invalid_argument("offsets must rise from 0 to the number of targets in N + 1 steps");
  }
  const bool weighted = !g.weight.empty();
  if (weighted && g.weight.size() != entries) {
    throw std::invalid_argument("weights must hold one value per target");
  }
  struct Entry {
    std::int32_t a, b;
    double w;
  };
  std::vector<Entry> list;
  list.reserve(entries);
  for (std::size_t v = 0; v < n; ++v) {
    for (auto e = static_cast<std::size_t>(g.offset[v]);
         e < static_cast<std::size_t>(g.offset[v + 1]); ++e) {
      const std::int32_t t = g.target[e];
      if (t < 0 || t >= g.n) {
        throw std::invalid_argument("target " + std::to_string(t) + " of vertex " +
                                    std::to_string(v) + " is not a vertex (0.." +
                                    std::to_string(g.n - 1) + ")");
      }
      const double w = weighted ? g.weight[e] : 1.0;
      // This runs before self-loops are dropped, so a bad weight on a self-loop is rejected as
      // well.
      if (!std::isfinite(w) || w < 0) {
        throw std::invalid_argument("edge " + std::to_string(v) + "-" + std::to_string(t) +
                                    " has weight " + std::to_string(w) +
                                    "; weights must be finite and non-negative");
      }
      const auto u = static_cast<std::int32_t>(v);
      // Storing the smaller end first makes u-t and t-u the same entry, so both directions of an
      // edge meet in the sort.
      if (t != u) list.push_back({std::min(u, t), std::max(u, t), w});
    }
  }
  // Weight is the last key, so the first entry of a run of equal pairs has the least weight. For
  // 0-1 listed with weights 3 and 2, the entry with 2 comes first and the loop below skips the
  // other.
  std::sort(list.begin(), list.end(), [](const Entry& x, const Entry& y) {
    return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.w < y.w;
  });
  if (interrupted) interrupted();
  SimpleGraph s;
  s.n = g.n;
  s.weighted = weighted;
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k > 0 && list[k].a == list[k - 1].a && list[k].b == list[k - 1].b) continue;
    s.a.push_back(list[k].a);
    s.b.push_back(list[k].b);
    s.w.push_back(list[k].w);
  }
  // Degrees are counted one place to the right, so the running sum turns them into start
  // positions. Edges 0-1 and 0-2 on three vertices count as 0, 2, 1, 1 and sum to 0, 2, 3, 4.
  s.offset.assign(n + 1, 0);
  for (std::size_t e = 0; e < s.a.size(); ++e) {
    ++s.offset[static_cast<std::size_t>(s.a[e]) + 1];
    ++s.offset[static_cast<std::size_t>(s.b[e]) + 1];
  }
  std::partial_sum(s.offset.begin(), s.offset.end(), s.offset.begin());
  // A separate write cursor per vertex, so that offset itself keeps the start positions.
  std::vector<std::size_t> fill(s.offset.begin(), s.offset.end() - 1);
  s.neighbour.resize(2 * s.a.size());
  s.edge_of.resize(2 * s.a.size());
  // Edges ascend by (a, b): every vertex receives its smaller neighbours first, ascending.
  for (std::size_t e = 0; e < s.a.size(); ++e) {
    for (const auto& [x, y] : {std::pair{s.a[e], s.b[e]}, std::pair{s.b[e], s.a[e]}}) {
      const std::size_t at = fill[static_cast<std::size_t>(x)]++;
      s.neighbour[at] = y;
      s.edge_of[at] = static_cast<std::int32_t>(e);
    }
  }
  return s;
}

// Shortest paths from `source`: breadth-first when unweighted, else Dijkstra settling in order
// of (distance, vertex); each vertex hangs from the first settled vertex that reaches it.
struct Reach {
  std::vector<double> dist;
  std::vector<std::int32_t> parent_edge;
  std::vector<std::int32_t> order;
};

// An unreached vertex keeps an infinite distance and parent edge -1 and is missing from order. The
// source also has parent edge -1. In both branches a vertex enters order after its parent, which
// later passes over order depend on.
Reach reach_from(const SimpleGraph& g, std::int32_t source, const InterruptCheck& interrupted) {
  const auto n = static_cast<std::size_t>(g.n);
  Reach r{std::vector<double>(n, std::numeric_limits<double>::infinity()),
          std::vector<std::int32_t>(n, -1),
          {}};
  r.order.reserve(n);
  r.dist[static_cast<std::size_t>(source)] = 0;
  if (!g.weighted) {
    r.order.push_back(source);
    // The order list doubles as the queue: head reads it while newly found vertices are appended
    // behind.
    for (std::size_t head = 0; head < r.order.size(); ++head) {
      check(interrupted, head);
      const auto x = static_cast<std::size_t>(r.order[head]);
      for (std::size_t e = g.offset[x]; e < g.offset[x + 1]; ++e) {
        const auto y = static_cast<std::size_t>(g.neighbour[e]);
        // A finite distance marks a vertex as already found, so its first parent stays.
        if (std::isfinite(r.dist[y])) continue;
        r.dist[y] = r.dist[x] + 1;
        r.parent_edge[y] = g.edge_of[e];
        r.order.push_back(g.neighbour[e]);
      }
    }
    return r;
  }
  using Item = std::pair<double, std::int32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  std::vector<char> settled(n, 0);
  heap.emplace(0.0, source);
  while (!heap.empty()) {
    const auto [d, v] = heap.top();
    heap.pop();
    const auto x = static_cast<std::size_t>(v);
    // The heap has no way to lower a key, so a vertex is pushed again whenever its distance
    // improves. The smallest copy comes out first and the later ones are skipped here.
    if (settled[x]) continue;
    settled[x] = 1;
    check(interrupted, r.order.size());
    r.order.push_back(v);
    for (std::size_t e = g.offset[x]; e < g.offset[x + 1]; ++e) {
      const auto y = static_cast<std::size_t>(g.neighbour[e]);
      const double through = d + g.w[static_cast<std::size_t>(g.edge_of[e])];
      // The strict comparison leaves the earlier parent in place when a later vertex offers an
      // equally short path.
      if (!settled[y] && through < r.dist[y]) {
        r.dist[y] = through;
        r.parent_edge[y] = g.edge_of[e];
        heap.emplace(through, g.neighbour[e]);
      }
    }
  }
  return r;
}

// Expects v to be an end of the edge; for any other vertex it would return a.
std::int32_t other_end(const SimpleGraph& g, std::int32_t edge, std::int32_t v) {
  const auto e = static_cast<std::size_t>(edge);
  return g.a[e] == v ? g.b[e] : g.a[e];
}

// Ties go to the vertex found earliest by the search. The source is in order from the start, so
// front() exists.
std::int32_t farthest(const Reach& r) {
  std::int32_t best = r.order.front();
  for (const std::int32_t v : r.order) {
    if (r.dist[static_cast<std::size_t>(v)] > r.dist[static_cast<std::size_t>(best)]) best = v;
  }
  return best;
}

void require_connected(const SimpleGraph& g, const Reach& r, std::int32_t root) {
  if (r.order.size() == static_cast<std::size_t>(g.n)) return;
  throw std::invalid_argument("the graph is not connected: " +
                              std::to_string(static_cast<std::size_t>(g.n) - r.order.size()) +
                              " of its " + std::to_string(g.n) +
                              " vertices cannot be reached from vertex " + std::to_string(root));
}

// Iterative union-find with path halving and union by size.
struct Components {
  std::vector<std::int32_t> up;
  // Meaningful only at a root; entries of absorbed vertices go stale.
  std::vector<std::int32_t> size;

  explicit Components(std::size_t n) : up(n), size(n, 1) { std::iota(up.begin(), up.end(), 0); }
  std::int32_t find(std::int32_t v) {
    while (up[static_cast<std::size_t>(v)] != v) {
      // Points v at its grandparent and moves there. With the chain 3, 2, 1, 0, find(3) links 3 to
      // 1, then steps to 1 and on to 0.
      auto& u = up[static_cast<std::size_t>(v)];
      u = up[static_cast<std::size_t>(u)];
      v = u;
    }
    return v;
  }
  // Returns false when both ends already share a root, meaning the edge would close a cycle.
  bool join(std::int32_t x, std::int32_t y) {
    x = find(x);
    y = find(y);
    if (x == y) return false;
    if (size[static_cast<std::size_t>(x)] < size[static_cast<std::size_t>(y)]) std::swap(x, y);
    up[static_cast<std::size_t>(y)] = x;
    size[static_cast<std::size_t>(x)] += size[static_cast<std::size_t>(y)];
    return true;
  }
};

SpanningTree from_edges(const SimpleGraph& g, std::int32_t root, std::vector<std::int32_t> kept) {
  // simplify numbers edges in ascending (a, b) order, so sorting the indices is enough to sort the
  // pairs.
  std::sort(kept.begin(), kept.end());
  SpanningTree t;
  t.root = root;
  t.pairs.reserve(2 * kept.size());
  t.length.reserve(kept.size());
  for (const std::int32_t edge : kept) {
    const auto e = static_cast<std::size_t>(edge);
    t.pairs.push_back(g.a[e]);
    t.pairs.push_back(g.b[e]);
    t.length.push_back(g.weighted ? g.w[e] : 1.0);
  }
  return t;
}

// The first search also proves the graph connected, so the second one reaches each vertex and the
// walk back from y has a parent edge at each step until x.
std::int32_t sweep_centre(const SimpleGraph& g, const InterruptCheck& interrupted) {
  const Reach first = reach_from(g, 0, interrupted);
  require_connected(g, first, 0);
  const std::int32_t x = farthest(first);
  const Reach from_x = reach_from(g, x, interrupted);
  const std::int32_t y = farthest(from_x);
  const double total = from_x.dist[static_cast<std::size_t>(y)];
  std::int32_t best = y;
  double best_height = total;
  // On a unit path of length 5 the distances from x run 5, 4, 3, 2 with heights 5, 4, 3, 3. The
  // last is no improvement, so the vertex at distance 3 wins.
  for (std::int32_t v = y;; v = other_end(g, from_x.parent_edge[static_cast<std::size_t>(v)], v)) {
    const double d = from_x.dist[static_cast<std::size_t>(v)];
    const double height = std::max(d, total - d);
    if (height < best_height) {
      best = v;
      best_height = height;
    }
    // Distances do not rise on the way to x, so beyond the midpoint the height cannot improve.
    // Stopping at x also avoids following its parent edge of -1.
    if (v == x || d <= total / 2) break;
  }
  return best;
}

// How far a vertex lies from the rest: its eccentricity, then its total distance, compared in
// that order.
struct Spread {
  double eccentricity = 0;
  double total = 0;
  bool operator<(const Spread& other) const {
    return eccentricity != other.eccentricity ? eccentricity < other.eccentricity
                                              : total < other.total;
  }
};

// Sums over all vertices, so one unreached vertex would make both values infinite; callers pass
// searches of connected graphs.
Spread spread_of(const Reach& r) {
  Spread s;
  for (const double d : r.dist) {
    s.eccentricity = std::max(s.eccentricity, d);
    s.total += d;
  }
  return s;
}

// The neighbour of `from` through which the most of its farthest vertices are reached (the
// lowest on ties): only a neighbour on a shortest path to all of them can be nearer to all.
std::int32_t toward_farthest(const SimpleGraph& g, const Reach& r, std::int32_t from,
                             double eccentricity) {
  const auto n = static_cast<std::size_t>(g.n);
  std::vector<std::int32_t> first_hop(n, -1);
  std::vector<std::size_t> count(n, 0);
  for (const std::int32_t v : r.order) {
    if (v == from) continue;
    const auto x = static_cast<std::size_t>(v);
    const std::int32_t p = other_end(g, r.parent_edge[x], v);
    // Parents come earlier in order, so the parent's first hop is already known and is handed down
    // to v.
    first_hop[x] = p == from ? v : first_hop[static_cast<std::size_t>(p)];
    // Exact equality is sound here because the eccentricity is the maximum of these very
    // distances.
    if (r.dist[x] == eccentricity) ++count[static_cast<std::size_t>(first_hop[x])];
  }
  std::int32_t best = from;
  std::size_t most = 0;
  for (std::size_t e = g.offset[static_cast<std::size_t>(from)];
       e < g.offset[static_cast<std::size_t>(from) + 1]; ++e) {
    const std::int32_t w = g.neighbour[e];
    const std::size_t c = count[static_cast<std::size_t>(w)];
    // Neighbours ascend, so the strict comparison gives ties to the lowest. With no neighbours at
    // all, `from` itself is returned and the caller stops.
    if (c > most) {
      best = w;
      most = c;
    }
  }
  return best;
}

}  // namespace

std::int32_t sweep_centre(const CompressedGraph& graph, const InterruptCheck& interrupted) {
  return sweep_centre(simplify(graph, interrupted), interrupted);
}

std::int32_t central_vertex(const CompressedGraph& graph, std::size_t steps,
                            const InterruptCheck& interrupted) {
  const SimpleGraph g = simplify(graph, interrupted);
  std::int32_t best = sweep_centre(g, interrupted);
  Reach from_best = reach_from(g, best, interrupted);
  Spread spread = spread_of(from_best);
  for (std::size_t k = 0; k < steps; ++k) {
    const std::int32_t next = toward_farthest(g, from_best, best, spread.eccentricity);
    if (next == best) break;
    Reach from_next = reach_from(g, next, interrupted);
    const Spread next_spread = spread_of(from_next);
    // Each accepted move strictly lowers the spread, so the walk cannot return to a vertex it has
    // left.
    if (!(next_spread < spread)) break;
    best = next;
    from_best = std::move(from_next);
    spread = next_spread;
  }
  return best;
}

SpanningTree spanning_tree(const CompressedGraph& graph, std::int32_t root, double lambda,
                           const InterruptCheck& interrupted) {
  // NaN needs its own test because NaN < 0 is false.
  if (std::isnan(lambda) || lambda < 0) {
    throw std::invalid_argument("lambda must be >= 0 (or infinite); got " + std::to_string(lambda));
  }
  const SimpleGraph g = simplify(graph, interrupted);
  if (root < 0 || root >= g.n) {
    throw std::invalid_argument("root " + std::to_string(root) + " is not a vertex (0.." +
                                std::to_string(g.n - 1) + ")");
  }
  const Reach r = reach_from(g, root, interrupted);
  require_connected(g, r, root);
  const auto n = static_cast<std::size_t>(g.n);
  std::vector<std::int32_t> reference;
  reference.reserve(n);
  for (const std::int32_t v : r.order) {
    if (v != root) reference.push_back(r.parent_edge[static_cast<std::size_t>(v)]);
  }
  if (std::isinf(lambda)) return from_edges(g, root, std::move(reference));

  // Counts the vertices in each subtree, the vertex itself included. Going backwards through order
  // completes a child's count before it is added to its parent; index 0 is the root and is
  // skipped. The path 0-1-2-3 rooted at 0 gives 4, 3, 2, 1.
  std::vector<double> below(n, 1.0);
  for (std::size_t k = r.order.size(); k-- > 1;) {
    const std::int32_t v = r.order[k];
    const std::int32_t p = other_end(g, r.parent_edge[static_cast<std::size_t>(v)], v);
    below[static_cast<std::size_t>(p)] += below[static_cast<std::size_t>(v)];
  }
  const std::size_t edges = g.a.size();
  std::vector<double> score(edges);
  std::vector<char> in_reference(edges, 0);
  // The graph is connected, so each edge end has degree at least 1 and the sum lies above 0 and at
  // most 2. This is why a lambda above 2 puts each reference edge ahead of the others.
  for (std::size_t e = 0; e < edges; ++e) {
    score[e] =
        1.0 / static_cast<double>(g.degree(g.a[e])) + 1.0 / static_cast<double>(g.degree(g.b[e]));
  }
  for (const std::int32_t v : r.order) {
    if (v == root) continue;
    const auto e = static_cast<std::size_t>(r.parent_edge[static_cast<std::size_t>(v)]);
    in_reference[e] = 1;
    score[e] += lambda * below[static_cast<std::size_t>(v)];
  }
  std::vector<std::int32_t> rank(edges);
  std::iota(rank.begin(), rank.end(), 0);
  // Falling back to the edge index makes the order total and the result repeatable. In a triangle
  // rooted at 0 with lambda 0 all scores are 1, so the reference edges 0-1 and 0-2 come first and
  // are kept.
  std::sort(rank.begin(), rank.end(), [&](std::int32_t x, std::int32_t y) {
    const auto i = static_cast<std::size_t>(x);
    const auto j = static_cast<std::size_t>(y);
    if (score[i] != score[j]) return score[i] > score[j];
    if (in_reference[i] != in_reference[j]) return in_reference[i] > in_reference[j];
    return x < y;
  });
  Components parts(n);
  std::vector<std::int32_t> kept;
  kept.reserve(n - 1);
  // Stops at n - 1 edges, when the tree is complete; a single vertex needs none.
  for (std::size_t k = 0; k < edges && kept.size() + 1 < n; ++k) {
    check(interrupted, k);
    const auto e = static_cast<std::size_t>(rank[k]);
    if (parts.join(g.a[e], g.b[e])) kept.push_back(rank[k]);
  }
  return from_edges(g, root, std::move(kept));
}

}  // namespace kelvaran
