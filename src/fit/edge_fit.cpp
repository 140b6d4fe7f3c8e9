#include "fit/edge_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel/worker_threads.hpp"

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
// preconditioned conjugate gradients, the active edges get a scaled gradient step, and the
// combined step is projected on x >= 0 with a backtracking (Armijo) search along the
// projection arc; the accepted projected step is finally scaled by the exact minimiser of the
// quadratic along it. Every iterate is feasible and every step decreases f. The gradient is
// carried as g0 + H (x − x0), never recomputed as Aᵀ W A x − Aᵀ W d, so a fit that is already
// exact stays exact to rounding. Edges that separate no pair (n = 0) have a zero column and
// keep their length.
//
// * OLS: the preconditioner is an exact O(V) solve of the OLS normal equations on the free
//   edges (OlsSolver, a tree elimination), so each Newton step is exact and a fit takes a few
//   outer steps and a few dozen O(V) products after its single gradient sweep.
// * relative: each Hessian product is a sweep. The preconditioner is the same exact solve for
//   S H_ols S, the OLS Hessian rescaled (S diagonal) to the weighted diagonal, and each outer
//   step starts with a model step: the whole NNLS with S H_ols S in place of Aᵀ W A, solved
//   with O(V) products only, then one sweep for the exact line search towards its solution.
//   The model step fixes most of the active set at once, which the ε-active rule alone does
//   a few edges at a time; the Newton step that follows spends at most three products on
//   conjugate gradients, and its arc search skips, without a sweep, the steps that the
//   model's curvature predicts to fail.

namespace kelvaran {

namespace {

std::size_t row_start(std::size_t i, std::size_t n) { return i * n - i * (i + 1) / 2; }

// The preorder numbering and per-edge intervals that the sweeps and products read.
struct Layout {
  std::int32_t n = 0;                    // points
  std::int32_t v = 0;                    // vertices
  std::size_t e = 0;                     // edges
  std::vector<std::int32_t> parent;      // per position: parent's position, -1 for the root
  std::vector<std::int32_t> edge;        // per position: the edge to the parent, -1 for the root
  std::vector<std::int32_t> end;         // per position: one past the last position below it
  std::vector<double> below_at;          // per position: points in its subtree
  std::vector<std::int32_t> point_pos;   // per point: its position
  std::vector<std::int32_t> point_rank;  // per point: its rank among points by position
  std::vector<std::int32_t> lo;          // per edge: ranks of the points below it, [lo, hi)
  std::vector<std::int32_t> hi;
  std::vector<char> fixed;  // per edge: separates no pair
};

// A vertex whose removal leaves no component with more than half the points. Rooted there,
// every edge has at most as many points below it as above (n <= N - n), which the direct OLS
// solve below relies on.
std::int32_t point_centroid(const WeightedTree& tree) {
  const RootedOrder r = root_tree(tree, 0);
  const auto V = r.order.size();
  std::vector<std::int32_t> below(V, 0);
  for (std::size_t k = V; k-- > 0;) {
    const auto x = static_cast<std::size_t>(r.order[k]);
    if (r.order[k] < tree.n_points) ++below[x];
    if (r.parent[x] >= 0) below[static_cast<std::size_t>(r.parent[x])] += below[x];
  }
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
  const std::int32_t root = point_centroid(tree);
  std::vector<std::int32_t> stack{root};
  seen[static_cast<std::size_t>(root)] = 1;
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

// Runs fn(block, scratch index) for blocks 0..count-1 on up to `threads` threads, the calling
// one among them; block b goes to thread b mod threads. Every thread is joined before an
// error passes on.
template <typename Fn>
void for_blocks(std::size_t count, int threads, Fn&& fn) {
  const std::size_t t = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), count));
  const auto work = [&](std::size_t k) {
    for (std::size_t b = k; b < count; b += t) fn(b, k);
  };
  std::vector<std::function<void()>> others;
  for (std::size_t k = 1; k < t; ++k) others.emplace_back([&work, k] { work(k); });
  run_alongside(std::move(others), [&] { work(0); });
}

// Blocks of source rows: a fixed number, so that sums do not depend on the thread count.
constexpr std::size_t kMaxBlocks = 32;

// Tikhonov weight, relative to the diagonal, of the direct OLS solve.
constexpr double kRegularisation = 1e-9;

// Most O(V) Hessian products an OLS fit spends.
constexpr int kMaxCheapProducts = 20000;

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
      throw std::invalid_argument("distance " + std::to_string(bad[b]) +
                                  " of the condensed array is " + what +
                                  ": distances must be finite and non-negative");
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
    const std::size_t t =
        std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(threads_), blocks));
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
      const double below =
          pre[static_cast<std::size_t>(hi[e])] - pre[static_cast<std::size_t>(lo[e])];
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

// Solves (H + λ diag(H)) s = r on the free edges for OLS (H = Aᵀ A), with s = 0 on the others,
// exactly in O(V) by elimination over the tree. The edges held at 0 are contracted, so this is
// also the OLS Newton step on a face. Derivation: for an edge from position k up to p, with
// n points below and m = N − n above, let a be the sum of path lengths (under s) from p to the
// points below, q = O(p) + Down(p) the sum from p to all points, O(p) the sum from p to the
// points not below p and Down(p) = Σ over p's children of a. The edge's equation reads
// (m − n) a + n q + γ s = r (γ = λ n m). Bottom-up, each subtree's equations make Down(k) an
// affine function α + β O(k) of the outside sum, hence each child's a an affine function
// μ + ν q of its parent's q; summing the children gives the parent's α, β. At the root O = 0;
// top-down, q then gives every a, s and child q. Rooted at a point centroid (m >= n), with
// β in (−1, 0] and κ = β m + n >= 0 the denominators stay positive; λ > 0 keeps degree-2
// chains (κ = 0, s split by the regularisation) and balanced edges (m = n) well posed.
class OlsSolver {
 public:
  explicit OlsSolver(const Layout& L) : L_(L) {
    const auto V = static_cast<std::size_t>(L.v);
    alpha_.resize(V);
    beta_.resize(V);
    mu_.resize(V);
    nu_.resize(V);
    kappa_.resize(V);
    msum_.resize(V);
    nusum_.resize(V);
    q_.resize(V);
  }

  // scale: per edge, the solve is with S H S where S = diag(scale) (all 1 for OLS itself).
  void solve(const std::vector<double>& r, const std::vector<char>& free,
             const std::vector<double>* scale, double lambda, std::vector<double>& s) {
    const auto V = static_cast<std::size_t>(L_.v);
    const double N = static_cast<double>(L_.n);
    std::fill(msum_.begin(), msum_.end(), 0.0);
    std::fill(nusum_.begin(), nusum_.end(), 0.0);
    const auto rhs = [&](std::size_t e) { return scale ? r[e] / (*scale)[e] : r[e]; };
    for (std::size_t k = V; k-- > 0;) {
      const double nu_sum = nusum_[k];
      alpha_[k] = msum_[k] / (1.0 - nu_sum);
      beta_[k] = nu_sum / (1.0 - nu_sum);
      if (k == 0) break;
      const auto e = static_cast<std::size_t>(L_.edge[k]);
      const double n = L_.below_at[k], m = N - n, a = alpha_[k], b = beta_[k];
      if (free[e]) {
        const double gamma = lambda * n * m;
        const double kappa = std::max(b * m + n, 0.0);
        const double den = (m - n) * kappa + gamma * (1.0 + b);
        kappa_[k] = kappa;
        mu_[k] = (rhs(e) * kappa + gamma * a) / den;
        nu_[k] = -(n * kappa - gamma * b) / den;
      } else {
        mu_[k] = a / (1.0 + b);
        nu_[k] = b / (1.0 + b);
      }
      const auto p = static_cast<std::size_t>(L_.parent[k]);
      msum_[p] += mu_[k];
      nusum_[p] += nu_[k];
    }
    s.assign(L_.e, 0.0);
    q_[0] = alpha_[0];  // O(root) = 0
    for (std::size_t k = 1; k < V; ++k) {
      const auto e = static_cast<std::size_t>(L_.edge[k]);
      const double q = q_[static_cast<std::size_t>(L_.parent[k])];
      const double a = mu_[k] + nu_[k] * q;
      double sk = 0.0;
      if (free[e]) {
        const double n = L_.below_at[k], m = N - n, b = beta_[k];
        const double gamma = lambda * n * m;
        if (m * kappa_[k] >= gamma) {
          sk = (a * (1.0 + b) - alpha_[k] - b * q) / kappa_[k];
        } else {
          sk = (rhs(e) - (m - n) * a - n * q) / gamma;
        }
      }
      const double outside = q - a + (N - L_.below_at[k]) * sk;
      q_[k] = outside + alpha_[k] + beta_[k] * outside;
      s[e] = scale ? sk / (*scale)[e] : sk;
    }
  }

 private:
  const Layout& L_;
  std::vector<double> alpha_, beta_, mu_, nu_, kappa_, msum_, nusum_, q_;
};

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

struct NewtonSettings {
  double tol = 0.0;  // stop when the scaled projected gradient <= tol × max(f, f_floor)
  double f_floor = 0.0;
  double crit_rel = 0.0;  // ... or <= crit_rel × its first value
  int inner_max = 1 << 30;
  int outer_max = 1 << 30;
  // When set, a cheap estimate of δᵀ H δ: arc steps it predicts to fail are skipped without
  // paying for a product.
  std::function<double(const std::vector<double>&)> curvature;
  // Called at the start of every outer step; may move x (updating g and f); false stops.
  std::function<bool(std::vector<double>&, std::vector<double>&, double&)> pre_step;
};

// Projected Newton with conjugate gradients for min f(x) over x >= 0, f quadratic with
// Hessian 2H; g is half the gradient at x, f its value, both kept up to date. `product`
// computes H p and returns false when no budget is left for it. Returns when converged
// (scaled projected gradient below tol × max(f, f_floor)), when a step no longer decreases f,
// or when the budget is spent.
template <typename Product, typename Precondition>
int projected_newton(std::vector<double>& x, std::vector<double>& g, double& f,
                     const std::vector<double>& diag, const std::vector<char>& fixed,
                     Product&& product, Precondition&& precondition, const NewtonSettings& set) {
  const double tol = set.tol, f_floor = set.f_floor;
  const int inner_max = set.inner_max, outer_max = set.outer_max;
  double crit0 = -1.0;
  const std::size_t E = x.size();
  std::vector<double> D(E, 1.0);
  double max_d = 0.0;
  for (std::size_t e = 0; e < E; ++e) {
    if (!fixed[e] && diag[e] > 0.0) {
      D[e] = diag[e];
      max_d = std::max(max_d, D[e]);
    }
  }
  if (max_d <= 0.0) return 0;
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
    if (crit0 < 0.0) crit0 = crit;
    if (!(crit > tol * std::max(f, f_floor)) || !(crit > set.crit_rel * crit0)) return outer;
    if (set.pre_step) {
      if (!set.pre_step(x, g, f)) return outer;
      crit = 0.0;
      max_x = 0.0;
      for (std::size_t e = 0; e < E; ++e) {
        if (fixed[e]) continue;
        const double pg = x[e] - std::max(x[e] - g[e] / D[e], 0.0);
        crit += D[e] * pg * pg;
        max_x = std::max(max_x, x[e]);
      }
      if (!(crit > tol * std::max(f, f_floor))) return outer + 1;
    }
    const double eps = std::min(1e-3 * max_x, std::sqrt(crit / max_d));
    for (std::size_t e = 0; e < E; ++e) {
      free[e] = !fixed[e] && !(x[e] <= eps && g[e] > 0.0);
    }
    // conjugate gradients on the free edges for H s = −g, from s = 0
    for (std::size_t e = 0; e < E; ++e) {
      r[e] = free[e] ? -g[e] : 0.0;
      s[e] = 0.0;
    }
    precondition(r, free, D, z);
    p = z;
    double rz = dot(r, z);
    const double rz0 = rz;
    for (int it = 0; it < inner_max && rz > 0.0; ++it) {
      if (!product(p, hp, /*reserve=*/1)) break;
      for (std::size_t e = 0; e < E; ++e) {
        if (!free[e]) hp[e] = 0.0;
      }
      const double php = dot(p, hp);
      if (!(php > 0.0)) break;
      const double alpha = rz / php;
      for (std::size_t e = 0; e < E; ++e) {
        s[e] += alpha * p[e];
        r[e] -= alpha * hp[e];
      }
      precondition(r, free, D, z);
      const double rzn = dot(r, z);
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
      if (set.curvature && tries < 30) {
        const double predicted = 2.0 * gd + set.curvature(delta);
        if (!(predicted <= sigma * 2.0 * gd)) continue;
      }
      if (!product(delta, hd, /*reserve=*/0)) return outer;
      dhd = dot(delta, hd);
      const double change = 2.0 * gd + dhd;
      if (change <= sigma * 2.0 * gd) {
        accepted = true;
        break;
      }
    }
    if (!accepted) return outer;
    // the best point on the segment from x to the accepted projected point
    const double t = dhd > 0.0 ? std::min(1.0, -gd / dhd) : 1.0;
    for (std::size_t e = 0; e < E; ++e) {
      if (fixed[e]) continue;
      x[e] = std::max(x[e] + t * delta[e], 0.0);
      g[e] += t * hd[e];
    }
    f += 2.0 * t * gd + t * t * dhd;
  }
  return outer_max;
}

void check_tree(const WeightedTree& tree, const std::vector<double>& lengths) {
  if (lengths.size() != tree.edge_count()) {
    throw std::invalid_argument(
        "lengths must hold one value per edge: " + std::to_string(lengths.size()) + " for " +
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
  int products = 0;
  OlsSolver ols_solver(L);
  auto exact_ols = [&](const std::vector<double>& r, const std::vector<char>& free,
                       const std::vector<double>&, std::vector<double>& z) {
    ols_solver.solve(r, free, nullptr, kRegularisation, z);
  };
  // For the relative criterion: the OLS Hessian rescaled to the weighted diagonal.
  std::vector<double> scale(L.e, 1.0);
  for (std::size_t k = 1; k < static_cast<std::size_t>(L.v); ++k) {
    const auto e = static_cast<std::size_t>(L.edge[k]);
    const double ols_diag = L.below_at[k] * (static_cast<double>(L.n) - L.below_at[k]);
    if (ols_diag > 0.0 && diag[e] > 0.0) scale[e] = std::sqrt(diag[e] / ols_diag);
  }
  auto scaled_ols = [&](const std::vector<double>& r, const std::vector<char>& free,
                        const std::vector<double>&, std::vector<double>& z) {
    ols_solver.solve(r, free, &scale, kRegularisation, z);
  };
  if (cheap) {
    auto product = [&](const std::vector<double>& p, std::vector<double>& out, int reserve) {
      if (products + reserve >= kMaxCheapProducts) return false;
      ++products;
      ols_product(L, p, out, a, down, tot);
      return true;
    };
    NewtonSettings set;
    set.tol = options.tolerance;
    set.f_floor = f_floor;
    set.inner_max = 2000;
    set.outer_max = 1000;
    result.iterations =
        projected_newton(result.lengths, g, f, diag, L.fixed, product, exact_ols, set);
  } else {
    // keep one pass for the final objective
    auto product = [&](const std::vector<double>& p, std::vector<double>& out, int reserve) {
      if (passes + 1 + reserve + 1 > options.max_passes) return false;
      ++passes;
      ++products;
      SweepResult r = sweeper.run(SweepKind::product, p);
      out = std::move(r.first);
      for (std::size_t e = 0; e < L.e; ++e) {
        if (L.fixed[e]) out[e] = 0.0;
      }
      return true;
    };
    NewtonSettings set;
    set.tol = options.tolerance;
    set.f_floor = f_floor;
    // Few conjugate-gradient products per step: the model step does most of the work, and
    // every product is a sweep.
    set.inner_max = 3;
    // The model step: minimise over the whole box the quadratic with the cheap scaled-OLS
    // Hessian in place of the weighted one (no sweep), then search along the way to it (one).
    std::vector<double> y, gm, delta, hd, tmp;
    int cheap_products = 0;
    auto model_product = [&](const std::vector<double>& p, std::vector<double>& out, int reserve) {
      if (cheap_products + reserve >= kMaxCheapProducts) return false;
      ++cheap_products;
      tmp.resize(L.e);
      for (std::size_t e = 0; e < L.e; ++e) tmp[e] = scale[e] * p[e];
      ols_product(L, tmp, out, a, down, tot);
      for (std::size_t e = 0; e < L.e; ++e) out[e] = L.fixed[e] ? 0.0 : scale[e] * out[e];
      return true;
    };
    set.pre_step = [&](std::vector<double>& x, std::vector<double>& gx, double& fx) {
      y = x;
      gm = gx;
      double fm = 0.0;
      NewtonSettings inner;
      inner.crit_rel = 1e-8;
      inner.outer_max = 50;
      projected_newton(y, gm, fm, diag, L.fixed, model_product, scaled_ols, inner);
      delta.resize(L.e);
      double gd = 0.0;
      for (std::size_t e = 0; e < L.e; ++e) {
        delta[e] = y[e] - x[e];
        gd += gx[e] * delta[e];
      }
      if (!(gd < 0.0)) return true;
      if (!product(delta, hd, /*reserve=*/1)) return false;
      const double dhd = dot(delta, hd);
      const double t = dhd > 0.0 ? std::min(1.0, -gd / dhd) : 1.0;
      for (std::size_t e = 0; e < L.e; ++e) {
        if (L.fixed[e]) continue;
        x[e] = std::max(x[e] + t * delta[e], 0.0);
        gx[e] += t * hd[e];
      }
      fx += 2.0 * t * gd + t * t * dhd;
      return true;
    };
    std::vector<double> mdelta;
    set.curvature = [&](const std::vector<double>& dlt) {
      model_product(dlt, mdelta, 0);
      return dot(dlt, mdelta);
    };
    result.iterations =
        projected_newton(result.lengths, g, f, diag, L.fixed, product, scaled_ols, set);
  }
  if (f < 0.0) f = 0.0;
  if (passes < options.max_passes) {
    result.objective = sweeper.run(SweepKind::objective, result.lengths).sum;
    ++passes;
  } else {
    result.objective = f;
  }
  result.passes = passes;
  result.products = products;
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
