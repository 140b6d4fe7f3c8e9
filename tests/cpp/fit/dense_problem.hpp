/*
 * Supplies small dense non-negative least-squares problems with known answers, for testing
 * solvers. A Problem gives the products and gradients a solver needs, and exhaustive_nnls finds
 * the optimum independently by solving the normal equations on every set of columns.
 * expect_nnls_optima joins the two: it draws seeded problems, runs the given solver and compares
 * coordinate by coordinate. The cost doubles with each column, so problems must stay small.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kelvaran {

// min |A x − d|² over x >= 0 for a small dense A (rows × cols, row-major).
struct Problem {
  // Entry (r, c) of A is a[r * cols + c]; a must hold rows * cols values and d must hold rows, as
  // nothing checks it.
  std::size_t rows = 0, cols = 0;
  std::vector<double> a, d;

  // Computes Aᵀ (A p) in two passes, without forming Aᵀ A.
  std::vector<double> hessian_times(const std::vector<double>& p) const {
    std::vector<double> ap(rows, 0.0), out(cols, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) ap[r] += a[r * cols + c] * p[c];
    }
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) out[c] += a[r * cols + c] * ap[r];
    }
    return out;
  }
  // Returns Aᵀ A x − Aᵀ d, half the gradient of value(). With A = 2, d = 6 and x = 1 it gives 4 −
  // 12 = −8, while the gradient is −16.
  std::vector<double> half_gradient(const std::vector<double>& x) const {
    std::vector<double> g = hessian_times(x);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) g[c] -= a[r * cols + c] * d[r];
    }
    return g;
  }
  double value(const std::vector<double>& x) const {
    double f = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
      double y = -d[r];
      for (std::size_t c = 0; c < cols; ++c) y += a[r * cols + c] * x[c];
      f += y * y;
    }
    return f;
  }
  std::vector<double> diagonal() const {
    std::vector<double> out(cols, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) out[c] += a[r * cols + c] * a[r * cols + c];
    }
    return out;
  }
};

inline Problem random_problem(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Problem p;
  p.rows = rows;
  p.cols = cols;
  // A is drawn before d from one generator, so changing the order or the shape changes the problem
  // a seed gives.
  for (std::size_t k = 0; k < rows * cols; ++k) p.a.push_back(z(rng));
  for (std::size_t k = 0; k < rows; ++k) p.d.push_back(z(rng));
  return p;
}

// z with (Aᵀ A) z = rhs on the columns in `support` and 0 on the others, by Gaussian elimination.
inline std::vector<double> solve_normal(const Problem& p, const std::vector<std::size_t>& support,
                                        const std::vector<double>& rhs) {
  const std::size_t k = support.size();
  // Each row carries its right-hand side in the extra column k, so row swaps and eliminations
  // apply to both. The columns in the support must be linearly independent, or a pivot becomes
  // zero.
  std::vector<std::vector<double>> m(k, std::vector<double>(k + 1, 0.0));
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t r = 0; r < p.rows; ++r) {
      const double ai = p.a[r * p.cols + support[i]];
      for (std::size_t j = 0; j < k; ++j) m[i][j] += ai * p.a[r * p.cols + support[j]];
    }
    m[i][k] = rhs[support[i]];
  }
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < k; ++r) {
      if (std::abs(m[r][c]) > std::abs(m[piv][c])) piv = r;
    }
    std::swap(m[c], m[piv]);
    // Clearing the column above the pivot as well as below leaves a diagonal system, so each
    // unknown is one division and no back substitution is needed.
    for (std::size_t r = 0; r < k; ++r) {
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (std::size_t j = c; j <= k; ++j) m[r][j] -= f * m[c][j];
    }
  }
  std::vector<double> x(p.cols, 0.0);
  for (std::size_t i = 0; i < k; ++i) x[support[i]] = m[i][k] / m[i][i];
  return x;
}

// Least squares on the columns in `support` by the normal equations.
inline std::vector<double> least_squares_on(const Problem& p,
                                            const std::vector<std::size_t>& support) {
  std::vector<double> atd(p.cols, 0.0);
  for (std::size_t r = 0; r < p.rows; ++r) {
    for (std::size_t c = 0; c < p.cols; ++c) atd[c] += p.a[r * p.cols + c] * p.d[r];
  }
  return solve_normal(p, support, atd);
}

// The NNLS optimum by trying every support: the feasible least-squares solution of least value.
inline std::vector<double> exhaustive_nnls(const Problem& p) {
  // Zero is the solution for the empty support, which is why the masks start at 1. The shift needs
  // fewer than 32 columns.
  std::vector<double> best(p.cols, 0.0);
  double f_best = p.value(best);
  for (std::uint32_t mask = 1; mask < (1u << p.cols); ++mask) {
    std::vector<std::size_t> support;
    for (std::size_t c = 0; c < p.cols; ++c) {
      if (mask & (1u << c)) support.push_back(c);
    }
    const auto x = least_squares_on(p, support);
    bool feasible = true;
    for (double v : x) feasible = feasible && v >= 0.0;
    // The optimum is the least-squares solution on its own positive columns, so it is among the
    // candidates; a solution with a negative entry is no candidate.
    if (feasible && p.value(x) < f_best) {
      f_best = p.value(x);
      best = x;
    }
  }
  return best;
}

// solver(p, x0) on random problems of 2 to 1 + col_kinds columns from x0 = 1, against the
// exhaustive optimum.
template <typename Solver>
void expect_nnls_optima(std::size_t col_kinds, double tolerance, Solver&& solver) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    // With col_kinds = 7, seed 1 gives 3 columns and seed 7 gives 2. Four more rows than columns
    // keep the random columns independent in practice, so the optimum is unique and can be
    // compared entry by entry.
    const std::size_t cols = 2 + seed % col_kinds;
    const Problem p = random_problem(cols + 4, cols, seed);
    const auto best = exhaustive_nnls(p);
    const std::vector<double> x = solver(p, std::vector<double>(cols, 1.0));
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (std::size_t c = 0; c < cols; ++c) {
      EXPECT_GE(x[c], 0.0);
      EXPECT_NEAR(x[c], best[c], tolerance);
    }
  }
}

}  // namespace kelvaran
