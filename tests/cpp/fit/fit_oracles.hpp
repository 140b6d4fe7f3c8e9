#pragma once

// Brute-force oracles shared by the fit tests: explicit pair-by-edge matrices, dense NNLS,
// random trees and metrics.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/weighted_tree.hpp"
#include "fit/edge_fit.hpp"

namespace kelvaran {

struct EdgeList {
  std::int32_t n = 0;  // points
  std::vector<std::int64_t> u, v;
  std::vector<double> w;
};

inline WeightedTree build(const EdgeList& e) {
  return make_weighted_tree(e.n, e.u.data(), e.v.data(), e.w.data(), e.w.size());
}

inline std::size_t cell(std::size_t i, std::size_t j, std::size_t n) {
  return i * n + j - (i + 1) * (i + 2) / 2;
}

// For every pair i < j of points (condensed order), which edges lie on its path.
inline std::vector<std::vector<char>> path_matrix(const WeightedTree& t) {
  const auto n = static_cast<std::size_t>(t.n_points);
  const auto V = static_cast<std::size_t>(t.vertex_count());
  std::vector<std::vector<char>> rows;
  for (std::size_t i = 0; i < n; ++i) {
    // edges on the path from i to every vertex, by a search from i
    std::vector<std::vector<char>> on(V, std::vector<char>(t.edge_count(), 0));
    std::vector<char> seen(V, 0);
    std::vector<std::size_t> queue{i};
    seen[i] = 1;
    for (std::size_t h = 0; h < queue.size(); ++h) {
      const std::size_t x = queue[h];
      for (std::size_t k = t.offset[x]; k < t.offset[x + 1]; ++k) {
        const auto y = static_cast<std::size_t>(t.neighbour[k]);
        if (seen[y]) continue;
        seen[y] = 1;
        on[y] = on[x];
        on[y][static_cast<std::size_t>(t.edge_of[k])] = 1;
        queue.push_back(y);
      }
    }
    for (std::size_t j = i + 1; j < n; ++j) rows.push_back(on[j]);
  }
  return rows;
}

inline std::vector<double> path_lengths(const WeightedTree& t, const std::vector<double>& x) {
  const auto A = path_matrix(t);
  std::vector<double> out(A.size(), 0.0);
  for (std::size_t r = 0; r < A.size(); ++r) {
    for (std::size_t e = 0; e < x.size(); ++e) out[r] += A[r][e] ? x[e] : 0.0;
  }
  return out;
}

inline std::vector<double> pair_weights(const std::vector<double>& d, FitCriterion c) {
  std::vector<double> w(d.size(), 1.0);
  if (c == FitCriterion::ols) return w;
  double d_min = std::numeric_limits<double>::infinity();
  for (double x : d) {
    if (x > 0.0) d_min = std::min(d_min, x);
  }
  if (!std::isfinite(d_min)) return w;
  for (std::size_t k = 0; k < d.size(); ++k) {
    const double m = std::max(d[k], d_min);
    w[k] = 1.0 / (m * m);
  }
  return w;
}

inline double brute_objective(const WeightedTree& t, const std::vector<double>& d, FitCriterion c,
                              const std::vector<double>& x) {
  const auto y = path_lengths(t, x);
  const auto w = pair_weights(d, c);
  double f = 0.0;
  for (std::size_t k = 0; k < d.size(); ++k) f += w[k] * (y[k] - d[k]) * (y[k] - d[k]);
  return f;
}

// Dense NNLS by projected coordinate descent on the normal equations, run to a fixed point:
// slow, simple, and convergent also when columns repeat (degree-2 vertices) or vanish.
// A holds the rows of the pairs, w their weights, over E edges.
inline std::vector<double> brute_nnls_rows(const std::vector<std::vector<char>>& A,
                                           const std::vector<double>& d,
                                           const std::vector<double>& w, std::size_t E) {
  std::vector<std::vector<double>> H(E, std::vector<double>(E, 0.0));
  std::vector<double> b(E, 0.0);
  for (std::size_t r = 0; r < A.size(); ++r) {
    for (std::size_t e = 0; e < E; ++e) {
      if (!A[r][e]) continue;
      b[e] += w[r] * d[r];
      for (std::size_t f = 0; f < E; ++f) {
        if (A[r][f]) H[e][f] += w[r];
      }
    }
  }
  std::vector<double> x(E, 0.0);
  for (int sweep = 0; sweep < 2000000; ++sweep) {
    double change = 0.0, scale = 0.0;
    for (std::size_t e = 0; e < E; ++e) {
      if (H[e][e] <= 0.0) continue;
      double g = -b[e];
      for (std::size_t f = 0; f < E; ++f) g += H[e][f] * x[f];
      const double next = std::max(0.0, x[e] - g / H[e][e]);
      change = std::max(change, std::abs(next - x[e]));
      scale = std::max(scale, next);
      x[e] = next;
    }
    if (change <= 1e-15 * std::max(scale, 1e-300)) break;
  }
  return x;
}

inline std::vector<double> brute_nnls(const WeightedTree& t, const std::vector<double>& d,
                                      FitCriterion c) {
  return brute_nnls_rows(path_matrix(t), d, pair_weights(d, c), t.edge_count());
}

// A random tree over `vertices` vertices of which ids 0..n-1 are points, attached in random
// order so that points sit anywhere (leaves or inside) and Steiner vertices may be leaves or
// have degree 2. Lengths uniform in [1, 2].
inline EdgeList random_tree(std::int32_t n, std::int32_t vertices, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> ids(static_cast<std::size_t>(vertices));
  for (std::int32_t k = 0; k < vertices; ++k) ids[static_cast<std::size_t>(k)] = k;
  std::shuffle(ids.begin(), ids.end(), rng);
  EdgeList e;
  e.n = n;
  std::uniform_real_distribution<double> len(1.0, 2.0);
  for (std::size_t k = 1; k < ids.size(); ++k) {
    std::uniform_int_distribution<std::size_t> pick(0, k - 1);
    e.u.push_back(ids[pick(rng)]);
    e.v.push_back(ids[k]);
    e.w.push_back(len(rng));
  }
  return e;
}

inline const FitCriterion kBoth[] = {FitCriterion::ols, FitCriterion::relative};

// A budget that runs a descent to convergence.
inline FitOptions many_passes(int threads = 1) {
  FitOptions o;
  o.max_passes = 100000;
  o.tolerance = 1e-14;
  o.n_threads = threads;
  return o;
}

// Points 0..n-1 on a line, unit lengths.
inline WeightedTree path_tree(std::int32_t n) {
  EdgeList e;
  e.n = n;
  for (std::int32_t k = 1; k < n; ++k) {
    e.u.push_back(k - 1);
    e.v.push_back(k);
    e.w.push_back(1.0);
  }
  return build(e);
}

// `fit(criterion, options)` on one thread and on `threads` must agree bit for bit, for both
// criteria, within a budget that leaves the descent unfinished.
template <class Fit>
void expect_thread_count_irrelevant(Fit fit, int threads) {
  for (const FitCriterion c : kBoth) {
    FitOptions o;
    o.max_passes = 40;
    const FitResult one = fit(c, o);
    o.n_threads = threads;
    const FitResult many = fit(c, o);
    EXPECT_EQ(one.lengths, many.lengths);
    EXPECT_EQ(one.passes, many.passes);
    EXPECT_EQ(one.objective, many.objective);
    EXPECT_LE(one.passes, 40);
    EXPECT_LT(one.objective, one.initial_objective);
  }
}

inline std::vector<double> random_metric(std::int32_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> p(static_cast<std::size_t>(n) * 3);
  for (double& x : p) x = u(rng);
  std::vector<double> d;
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = i + 1; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double t =
            p[static_cast<std::size_t>(3 * i + k)] - p[static_cast<std::size_t>(3 * j + k)];
        s += t * t;
      }
      d.push_back(std::sqrt(s) * 5.0);
    }
  }
  return d;
}

}  // namespace kelvaran
