#pragma once

#include <vector>

#include "fit/tree_layout.hpp"

namespace kelvaran {

// H p for OLS (H = Aᵀ A over all point pairs) in O(V): (H p)_e is the sum over the pairs e
// separates of their path length under p, which is (N − 2n) a + n T, with n the points below
// e, a the sum of path lengths from e's upper end to the points below, and T the sum of path
// lengths from the upper end to all points. Both come from one bottom-up and one top-down
// pass. a, down and tot are scratch; out is 0 on edges that separate no pair.
void ols_product(const TreeLayout& L, const std::vector<double>& p, std::vector<double>& out,
                 std::vector<double>& a, std::vector<double>& down, std::vector<double>& tot);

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
  explicit OlsSolver(const TreeLayout& L);

  // scale: per edge, the solve is with S H S where S = diag(scale) (all 1 for OLS itself).
  void solve(const std::vector<double>& r, const std::vector<char>& free,
             const std::vector<double>* scale, double lambda, std::vector<double>& s);

 private:
  const TreeLayout& L_;
  std::vector<double> alpha_, beta_, mu_, nu_, kappa_, msum_, nusum_, q_;
};

}  // namespace kelvaran
