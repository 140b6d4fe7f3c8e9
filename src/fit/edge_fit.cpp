#include "fit/edge_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

// How the fit works (see also the header).
//
// Root the tree at point 0 and number the vertices in depth-first preorder, so that every
// subtree is one interval of positions, and the points below an edge are one interval of point
// ranks (points ordered by position). Let A be the (pairs × edges) 0/1 matrix of which edges
// lie on which pair's path, W the diagonal of pair weights (1 for OLS). The criterion is
// f(x) = |A x − d|²_W and we need g = Aᵀ W (A x − d) (half its gradient) and products H p with
// H = Aᵀ W A. None of them forms A:
//
// * A sweep streams the source points i. For row i (the pairs (i, j), j > i, contiguous in the
//   condensed array) it walks the tree once to get the path lengths from i to every vertex
//   (top-down in preorder, ± the edge length depending on whether the vertex is an ancestor of
//   i), puts the row's values v_j (a weighted residual, or a weight, or a weighted path length)
//   at the points' ranks, prefix-sums them, and adds to each edge e the sum of v over the
//   points on the side of e away from i: the prefix difference over e's rank interval, or the
//   row total minus it when i itself lies below e. Each pair is counted once, in the row of its
//   smaller point. Cost O(V) per row, O(N·V) per sweep; memory O(V) per thread.
// * For OLS (W = I) a product needs no sweep: (H p)_e is the sum over the pairs e separates of
//   their path length under p, which is (N − 2n) a + n T, with n the points below e, a the
//   sum of path lengths from e's upper end to the points below, and T the sum of path lengths
//   from the upper end to all points. Both come from one bottom-up and one top-down pass:
//   O(V) per product.
//
// The minimisation over x >= 0 is a projected Newton method (Bertsekas 1982) on this convex
// quadratic: at each outer step the ε-active set (lengths at or near 0 whose gradient pushes
// them down) is held, the Newton system on the other edges is solved approximately by
// conjugate gradients with the Hessian's diagonal as preconditioner, the active edges get a
// scaled gradient step, and the combined step is projected on x >= 0 with a backtracking
// (Armijo) search along the projection arc. The accepted projected step is finally scaled by
// the exact minimiser of the quadratic along it. Every iterate is feasible and every step
// decreases f; the gradient is carried as g0 + H (x − x0), never recomputed as Aᵀ W A x − Aᵀ W d,
// so that a fit that is already exact stays exact to rounding. Edges that separate no pair
// (n = 0) have a zero column and keep their length.

namespace kelvaran {

namespace {

std::size_t row_start(std::size_t i, std::size_t n) { return i * n - i * (i + 1) / 2; }

// The preorder numbering and per-edge intervals that the sweeps and products read.
struct Layout {
  std::int32_t n = 0;  // points
  std::int32_t v = 0;  // vertices
  std::size_t e = 0;   // edges
  std::vector<std::int32_t> parent;      // per position: parent's position, -1 for the root
  std::vector<std::int32_t> edge;        // per position: the edge to the parent, -1 for the root
  std::vector<std::int32_t> end;         // per position: one past the last position below it
  std::vector<double> below_at;          // per position: points in its subtree
  std::vector<std::int32_t> point_pos;   // per point: its position
  std::vector<std::int32_t> point_rank;  // per point: its rank among points by position
  std::vector<std::int32_t> lo;          // per edge: ranks of the points below it, [lo, hi)
  std::vector<std::int32_t> hi;
  std::vector<char> fixed;               // per edge: separates no pair
};

Layout make_layout(const WeightedTree& tree) {
  Layout L;
  L.n = tree.n_points;
  L.v = tree.vertex_count();
  L.e = tree.edge_count();
  const auto V = static_cast<std::size_t>(L.v);
  std::vector<std::int32_t> order;
  order.reserve(V);
  std::vector<std::int32_t> pos_of(V, -1);
  std::vector<std::int32_t> parent_vertex(V, -1), parent_edge(V, -1);
  std::vector<char> seen(V, 0);
  std::vector<std::int32_t> stack{0};
  seen[0] = 1;
  while (!stack.empty()) {
    const std::int32_t x = stack.back();
    stack.pop_back();
    pos_of[static_cast<std::size_t>(x)] = static_cast<std::int32_t>(order.size());
    order.push_back(x);
    const auto ux = static_cast<std::size_t>(x);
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
    L.parent[k] = parent_vertex[x] < 0 ? -1 : pos_of[static_cast<std::size_t>(parent_vertex[x])];
    L.edge[k] = parent_edge[x];
    if (order[k] < L.n) L.below_at[k] = 1.0;
  }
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
  L.fixed.assign(L.e, 1);
  for (std::size_t k = 0; k < V; ++k) {
    L.end[k] = static_cast<std::int32_t>(k) + size[k];
    if (L.edge[k] < 0) continue;
    const auto ed = static_cast<std::size_t>(L.edge[k]);
    L.lo[ed] = points_before[k];
    L.hi[ed] = points_before[static_cast<std::size_t>(L.end[k])];
    const std::int32_t below = L.hi[ed] - L.lo[ed];
    L.fixed[ed] = (below == 0 || below == L.n) ? 1 : 0;
  }
  return L;
}

// Runs fn(block, scratch index) for blocks 0..count-1 on up to `threads` threads; block b goes
// to thread b mod threads.
template <typename Fn>
void for_blocks(std::size_t count, int threads, Fn&& fn) {
  const std::size_t t = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), count));
  if (t == 1) {
    for (std::size_t b = 0; b < count; ++b) fn(b, std::size_t{0});
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(t - 1);
  std::vector<std::exception_ptr> failures(t);
  const auto work = [&](std::size_t k) {
    try {
      for (std::size_t b = k; b < count; b += t) fn(b, k);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  for (std::size_t k = 1; k < t; ++k) pool.emplace_back(work, k);
  work(0);
  for (auto& th : pool) th.join();
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

// Blocks of source rows: a fixed number, so that sums do not depend on the thread count.
constexpr std::size_t kMaxBlocks = 32;

std::size_t block_count(std::int32_t n) {
  const auto rows = static_cast<std::size_t>(std::max(n - 1, 0));
  return std::max<std::size_t>(1, std::min(kMaxBlocks, rows));
}

std::pair<std::size_t, std::size_t> block_rows(std::size_t b, std::size_t blocks, std::int32_t n) {
  const auto rows = static_cast<std::size_t>(std::max(n - 1, 0));
  return {rows * b / blocks, rows * (b + 1) / blocks};
}

struct Scan {
  double d_min = 0.0;  // smallest positive distance, 0 when none
};

Scan scan_distances(const double* d, std::int32_t n, int threads) {
  const std::size_t blocks = block_count(n);
  std::vector<double> mins(blocks, std::numeric_limits<double>::infinity());
  std::vector<std::size_t> bad(blocks, std::numeric_limits<std::size_t>::max());
  const auto N = static_cast<std::size_t>(n);
  for_blocks(blocks, threads, [&](std::size_t b, std::size_t) {
    const auto [r0, r1] = block_rows(b, blocks, n);
    const std::size_t from = row_start(r0, N), to = row_start(r1, N);
    double m = std::numeric_limits<double>::infinity();
    for (std::size_t k = from; k < to; ++k) {
      const double x = d[k];
      if (!(x >= 0.0) || x == std::numeric_limits<double>::infinity()) {
        bad[b] = k;
        return;
      }
      if (x > 0.0 && x < m) m = x;
    }
    mins[b] = m;
  });
  for (std::size_t b = 0; b < blocks; ++b) {
    if (bad[b] != std::numeric_limits<std::size_t>::max()) {
      const double x = d[bad[b]];
      const char* what = std::isnan(x) ? "NaN" : (x < 0 ? "negative" : "infinite");
      throw std::invalid_argument("distance " + std::to_string(bad[b]) + " of the condensed array is " +
                                  what + ": distances must be finite and non-negative");
    }
  }
  Scan s;
  const double m = *std::min_element(mins.begin(), mins.end());
  s.d_min = std::isfinite(m) ? m : 0.0;
  return s;
}

enum class SweepKind {
  gradient,   // first = Aᵀ W (A x − d); second = Aᵀ W 1 when weighted; sum = |A x − d|²_W;
              // data = |d|²_W
  product,    // first = Aᵀ W A x; sum = xᵀ Aᵀ W A x
  objective,  // sum = |A x − d|²_W
};

struct SweepResult {
  std::vector<double> first, second;
  double sum = 0.0, data = 0.0;
};

class Sweeper {
 public:
  Sweeper(const Layout& layout, const double* d, bool weighted, double d_min, int threads)
      : L_(layout), d_(d), weighted_(weighted && d_min > 0.0), d_min_(d_min), threads_(threads) {}

  SweepResult run(SweepKind kind, const std::vector<double>& x) {
    const std::size_t blocks = block_count(L_.n);
    const auto V = static_cast<std::size_t>(L_.v);
    const auto N = static_cast<std::size_t>(L_.n);
    const bool vectors = kind != SweepKind::objective;
    const bool second = kind == SweepKind::gradient && weighted_;
    // lengths per position, and depths under them
    std::vector<double> xp(V, 0.0), depth(V, 0.0);
    for (std::size_t k = 1; k < V; ++k) {
      xp[k] = x[static_cast<std::size_t>(L_.edge[k])];
      depth[k] = depth[static_cast<std::size_t>(L_.parent[k])] + xp[k];
    }
    std::vector<std::vector<double>> first(blocks), sec(blocks);
    std::vector<double> sums(blocks, 0.0), datas(blocks, 0.0);
    const std::size_t t = std::max<std::size_t>(
        1, std::min<std::size_t>(static_cast<std::size_t>(threads_), blocks));
    struct Scratch {
      std::vector<double> dist, val, val2, pre, pre2;
    };
    std::vector<Scratch> scratch(t);
    for_blocks(blocks, threads_, [&](std::size_t b, std::size_t th) {
      Scratch& s = scratch[th];
      if (s.dist.empty()) {
        s.dist.assign(V, 0.0);
        if (vectors) {
          s.val.assign(N, 0.0);
          s.pre.assign(N + 1, 0.0);
        }
        if (second) {
          s.val2.assign(N, 0.0);
          s.pre2.assign(N + 1, 0.0);
        }
      }
      if (vectors) first[b].assign(L_.e, 0.0);
      if (second) sec[b].assign(L_.e, 0.0);
      const auto [r0, r1] = block_rows(b, blocks, L_.n);
      double sum = 0.0, data = 0.0;
      for (std::size_t i = r0; i < r1; ++i) {
        row(kind, i, xp, depth, s.dist, s.val, s.val2, s.pre, s.pre2,
            vectors ? first[b].data() : nullptr, second ? sec[b].data() : nullptr, sum, data);
      }
      sums[b] = sum;
      datas[b] = data;
    });
    SweepResult out;
    if (vectors) out.first.assign(L_.e, 0.0);
    if (second) out.second.assign(L_.e, 0.0);
    for (std::size_t b = 0; b < blocks; ++b) {
      if (vectors) {
        for (std::size_t e = 0; e < L_.e; ++e) out.first[e] += first[b][e];
      }
      if (second) {
        for (std::size_t e = 0; e < L_.e; ++e) out.second[e] += sec[b][e];
      }
      out.sum += sums[b];
      out.data += datas[b];
    }
    return out;
  }

 private:
  double weight(double dij) const {
    if (!weighted_) return 1.0;
    const double m = dij > d_min_ ? dij : d_min_;
    return 1.0 / (m * m);
  }

  void row(SweepKind kind, std::size_t i, const std::vector<double>& xp,
           const std::vector<double>& depth, std::vector<double>& dist, std::vector<double>& val,
           std::vector<double>& val2, std::vector<double>& pre, std::vector<double>& pre2,
           double* first, double* second, double& sum, double& data) const {
    const auto V = static_cast<std::size_t>(L_.v);
    const auto N = static_cast<std::size_t>(L_.n);
    const auto ti = static_cast<std::size_t>(L_.point_pos[i]);
    // path lengths from i to every position, top-down
    dist[0] = depth[ti];
    const std::int32_t* parent = L_.parent.data();
    const std::int32_t* end = L_.end.data();
    for (std::size_t k = 1; k < V; ++k) {
      const bool ancestor = k <= ti && ti < static_cast<std::size_t>(end[k]);
      dist[k] = dist[static_cast<std::size_t>(parent[k])] + (ancestor ? -xp[k] : xp[k]);
    }
    const double* drow = d_ + row_start(i, N);  // drow[j - i - 1] is d(i, j) for j > i
    const std::int32_t* pos = L_.point_pos.data();
    const std::int32_t* rank = L_.point_rank.data();
    if (kind == SweepKind::objective) {
      double s = 0.0;
      for (std::size_t j = i + 1; j < N; ++j) {
        const double dij = drow[j - i - 1];
        const double r = dist[static_cast<std::size_t>(pos[j])] - dij;
        s += weight(dij) * r * r;
      }
      sum += s;
      return;
    }
    for (std::size_t j = 0; j <= i; ++j) val[static_cast<std::size_t>(rank[j])] = 0.0;
    if (second) {
      for (std::size_t j = 0; j <= i; ++j) val2[static_cast<std::size_t>(rank[j])] = 0.0;
    }
    double s = 0.0, dd = 0.0;
    if (kind == SweepKind::gradient) {
      for (std::size_t j = i + 1; j < N; ++j) {
        const double dij = drow[j - i - 1];
        const double w = weight(dij);
        const double r = dist[static_cast<std::size_t>(pos[j])] - dij;
        val[static_cast<std::size_t>(rank[j])] = w * r;
        if (second) val2[static_cast<std::size_t>(rank[j])] = w;
        s += w * r * r;
        dd += w * dij * dij;
      }
    } else {
      for (std::size_t j = i + 1; j < N; ++j) {
        const double w = weight(drow[j - i - 1]);
        const double t = dist[static_cast<std::size_t>(pos[j])];
        val[static_cast<std::size_t>(rank[j])] = w * t;
        s += w * t * t;
      }
    }
    sum += s;
    data += dd;
    const auto ri = static_cast<std::int32_t>(rank[i]);
    accumulate(val, pre, ri, first);
    if (second) accumulate(val2, pre2, ri, second);
  }

  // Adds to each edge the row's values summed over the points on the far side from point
  // rank ri.
  void accumulate(const std::vector<double>& val, std::vector<double>& pre, std::int32_t ri,
                  double* out) const {
    const std::size_t N = val.size();
    pre[0] = 0.0;
    for (std::size_t r = 0; r < N; ++r) pre[r + 1] = pre[r] + val[r];
    const double total = pre[N];
    const std::int32_t* lo = L_.lo.data();
    const std::int32_t* hi = L_.hi.data();
    for (std::size_t e = 0; e < L_.e; ++e) {
      const double below = pre[static_cast<std::size_t>(hi[e])] - pre[static_cast<std::size_t>(lo[e])];
      const bool inside = lo[e] <= ri && ri < hi[e];
      out[e] += inside ? total - below : below;
    }
  }

  const Layout& L_;
  const double* d_;
  bool weighted_;
  double d_min_;
  int threads_;
};

// H p for OLS in O(V): see the comment at the top.
void ols_product(const Layout& L, const std::vector<double>& p, std::vector<double>& out,
                 std::vector<double>& a, std::vector<double>& down, std::vector<double>& tot) {
  const auto V = static_cast<std::size_t>(L.v);
  const double N = static_cast<double>(L.n);
  a.assign(V, 0.0);
  down.assign(V, 0.0);
  tot.assign(V, 0.0);
  for (std::size_t k = V; k-- > 1;) {
    const double pk = p[static_cast<std::size_t>(L.edge[k])];
    a[k] = down[k] + L.below_at[k] * pk;
    down[static_cast<std::size_t>(L.parent[k])] += a[k];
  }
  tot[0] = down[0];
  out.assign(L.e, 0.0);
  for (std::size_t k = 1; k < V; ++k) {
    const auto e = static_cast<std::size_t>(L.edge[k]);
    const double n = L.below_at[k];
    const auto up = static_cast<std::size_t>(L.parent[k]);
    tot[k] = tot[up] + (N - 2.0 * n) * p[e];
    out[e] = L.fixed[e] ? 0.0 : (N - 2.0 * n) * a[k] + n * tot[up];
  }
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

// Projected Newton with conjugate gradients for min f(x) over x >= 0, f quadratic with
// Hessian 2H; g is half the gradient at x, f its value, both kept up to date. `product`
// computes H p and returns false when no budget is left for it. Returns when converged
// (scaled projected gradient below tol × max(f, f_floor)), when a step no longer decreases f,
// or when the budget is spent.
template <typename Product>
void projected_newton(std::vector<double>& x, std::vector<double>& g, double& f,
                      const std::vector<double>& diag, const std::vector<char>& fixed,
                      Product&& product, double tol, double f_floor, int inner_max,
                      int outer_max) {
  const std::size_t E = x.size();
  std::vector<double> D(E, 1.0);
  double max_d = 0.0;
  for (std::size_t e = 0; e < E; ++e) {
    if (!fixed[e] && diag[e] > 0.0) {
      D[e] = diag[e];
      max_d = std::max(max_d, D[e]);
    }
  }
  if (max_d <= 0.0) return;
  std::vector<char> free(E);
  std::vector<double> r(E), z(E), p(E), hp(E), s(E), dir(E), delta(E), hd(E);
  constexpr double eta = 0.1;     // inner tolerance, relative to the first residual
  constexpr double sigma = 1e-4;  // Armijo constant
  for (int outer = 0; outer < outer_max; ++outer) {
    double crit = 0.0, max_x = 0.0;
    for (std::size_t e = 0; e < E; ++e) {
      if (fixed[e]) continue;
      const double pg = x[e] - std::max(x[e] - g[e] / D[e], 0.0);
      crit += D[e] * pg * pg;
      max_x = std::max(max_x, x[e]);
    }
    if (!(crit > tol * std::max(f, f_floor))) return;
    const double eps = std::min(1e-3 * max_x, std::sqrt(crit / max_d));
    for (std::size_t e = 0; e < E; ++e) {
      free[e] = !fixed[e] && !(x[e] <= eps && g[e] > 0.0);
    }
    // conjugate gradients on the free edges for H s = −g, from s = 0
    double rz = 0.0;
    for (std::size_t e = 0; e < E; ++e) {
      r[e] = free[e] ? -g[e] : 0.0;
      z[e] = r[e] / D[e];
      p[e] = z[e];
      s[e] = 0.0;
      rz += r[e] * z[e];
    }
    const double rz0 = rz;
    for (int it = 0; it < inner_max && rz > 0.0; ++it) {
      if (!product(p, hp, /*reserve=*/1)) break;
      for (std::size_t e = 0; e < E; ++e) {
        if (!free[e]) hp[e] = 0.0;
      }
      const double php = dot(p, hp);
      if (!(php > 0.0)) break;
      const double alpha = rz / php;
      double rzn = 0.0;
      for (std::size_t e = 0; e < E; ++e) {
        s[e] += alpha * p[e];
        r[e] -= alpha * hp[e];
        z[e] = r[e] / D[e];
        rzn += r[e] * z[e];
      }
      if (rzn <= eta * eta * rz0) break;
      const double beta = rzn / rz;
      for (std::size_t e = 0; e < E; ++e) p[e] = z[e] + beta * p[e];
      rz = rzn;
    }
    for (std::size_t e = 0; e < E; ++e) {
      dir[e] = fixed[e] ? 0.0 : (free[e] ? s[e] : -g[e] / D[e]);
    }
    // backtracking along the projection arc
    bool accepted = false;
    double gd = 0.0, dhd = 0.0;
    double step = 1.0;
    for (int tries = 0; tries < 40; ++tries, step *= 0.5) {
      gd = 0.0;
      bool moves = false;
      for (std::size_t e = 0; e < E; ++e) {
        const double y = fixed[e] ? x[e] : std::max(x[e] + step * dir[e], 0.0);
        delta[e] = y - x[e];
        moves = moves || delta[e] != 0.0;
        gd += g[e] * delta[e];
      }
      if (!moves) break;
      if (!(gd < 0.0)) continue;
      if (!product(delta, hd, /*reserve=*/0)) return;
      dhd = dot(delta, hd);
      const double change = 2.0 * gd + dhd;
      if (change <= sigma * 2.0 * gd) {
        accepted = true;
        break;
      }
    }
    if (!accepted) return;
    // the best point on the segment from x to the accepted projected point
    const double t = dhd > 0.0 ? std::min(1.0, -gd / dhd) : 1.0;
    for (std::size_t e = 0; e < E; ++e) {
      if (fixed[e]) continue;
      x[e] = std::max(x[e] + t * delta[e], 0.0);
      g[e] += t * hd[e];
    }
    f += 2.0 * t * gd + t * t * dhd;
    if (f < 0.0) f = 0.0;
  }
}

void check_tree(const WeightedTree& tree, const std::vector<double>& lengths) {
  if (lengths.size() != tree.edge_count()) {
    throw std::invalid_argument("lengths must hold one value per edge: " +
                                std::to_string(lengths.size()) + " for " +
                                std::to_string(tree.edge_count()) + " edges");
  }
  for (std::size_t e = 0; e < lengths.size(); ++e) {
    if (!std::isfinite(lengths[e])) {
      throw std::invalid_argument("length of edge " + std::to_string(e) + " is not finite");
    }
  }
}

}  // namespace

FitResult fit_edge_lengths(const WeightedTree& tree, const double* condensed,
                           FitCriterion criterion, const FitOptions& options) {
  if (options.max_passes < 1) throw std::invalid_argument("max_passes must be at least 1");
  if (options.n_threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  if (!(options.tolerance >= 0.0)) throw std::invalid_argument("tolerance must be >= 0");
  check_tree(tree, tree.length);
  FitResult result;
  result.lengths = tree.length;
  for (double& l : result.lengths) l = std::max(l, 0.0);
  if (tree.n_points < 2) return result;
  if (condensed == nullptr) throw std::invalid_argument("no distances");

  const Scan scan = scan_distances(condensed, tree.n_points, options.n_threads);
  const Layout L = make_layout(tree);
  const bool weighted = criterion == FitCriterion::relative;
  Sweeper sweeper(L, condensed, weighted, scan.d_min, options.n_threads);
  const bool cheap = !weighted || scan.d_min <= 0.0;  // W = I: products by recurrence

  SweepResult first = sweeper.run(SweepKind::gradient, result.lengths);
  int passes = 1;
  result.initial_objective = first.sum;
  std::vector<double> diag(L.e, 0.0);
  if (cheap) {
    for (std::size_t k = 1; k < static_cast<std::size_t>(L.v); ++k) {
      const auto e = static_cast<std::size_t>(L.edge[k]);
      diag[e] = L.below_at[k] * (static_cast<double>(L.n) - L.below_at[k]);
    }
  } else {
    diag = std::move(first.second);
  }
  std::vector<double> g = std::move(first.first);
  for (std::size_t e = 0; e < L.e; ++e) {
    if (L.fixed[e]) g[e] = 0.0;
  }
  double f = first.sum;
  const double f_floor = 1e-20 * first.data;

  std::vector<double> a, down, tot;
  if (cheap) {
    long budget = 20000;
    auto product = [&](const std::vector<double>& p, std::vector<double>& out, int reserve) {
      if (budget <= reserve) return false;
      --budget;
      ols_product(L, p, out, a, down, tot);
      return true;
    };
    projected_newton(result.lengths, g, f, diag, L.fixed, product, options.tolerance, f_floor,
                     /*inner_max=*/2000, /*outer_max=*/1000);
  } else {
    // keep one pass for the final objective
    auto product = [&](const std::vector<double>& p, std::vector<double>& out, int reserve) {
      if (passes + 1 + reserve + 1 > options.max_passes) return false;
      ++passes;
      SweepResult r = sweeper.run(SweepKind::product, p);
      out = std::move(r.first);
      for (std::size_t e = 0; e < L.e; ++e) {
        if (L.fixed[e]) out[e] = 0.0;
      }
      return true;
    };
    projected_newton(result.lengths, g, f, diag, L.fixed, product, options.tolerance, f_floor,
                     /*inner_max=*/1 << 30, /*outer_max=*/1 << 30);
  }
  if (passes < options.max_passes) {
    result.objective = sweeper.run(SweepKind::objective, result.lengths).sum;
    ++passes;
  } else {
    result.objective = f;
  }
  result.passes = passes;
  return result;
}

double fit_objective(const WeightedTree& tree, const double* condensed, FitCriterion criterion,
                     const std::vector<double>& lengths) {
  check_tree(tree, lengths);
  if (tree.n_points < 2) return 0.0;
  if (condensed == nullptr) throw std::invalid_argument("no distances");
  const Scan scan = scan_distances(condensed, tree.n_points, 1);
  const Layout L = make_layout(tree);
  Sweeper sweeper(L, condensed, criterion == FitCriterion::relative, scan.d_min, 1);
  return sweeper.run(SweepKind::objective, lengths).sum;
}

}  // namespace kelvaran
