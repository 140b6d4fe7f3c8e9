#include "treerep/placement.hpp"

#include <cmath>

#include "treerep/run_variables.hpp"

namespace kelvaran {

bool place_steiner(Graph& tree, CondensedMatrix& W, SteinerPool& pool, std::int32_t x,
                   std::int32_t y, std::int32_t z, std::int32_t& hub, bool& merged) {
  if (pool.empty()) return false;
  const double tol = treerep_tol;
  std::int32_t r = pool.back();
  pool.pop_back();
  tree.add_directed_edge(r, x);
  tree.add_directed_edge(x, r);
  tree.add_directed_edge(r, y);
  tree.add_directed_edge(y, r);
  tree.add_directed_edge(r, z);
  tree.add_directed_edge(z, r);
  merged = false;

  // Each side is stored before the next is computed: after a merge into x the later sides
  // land in x's own cells, and side z reads the W(x, y) that side y has just written.
  W.at(r, x) = ((W.get(x, y) + W.get(x, z)) - W.get(y, z)) * 0.5;
  if (std::abs(W.at(r, x)) < tol && !merged) {
    W.at(r, x) = 0.0;
    tree.retract(x, r);
    pool.push_back(r);
    r = x;
    merged = true;
  }
  W.at(r, y) = ((W.get(y, x) + W.get(y, z)) - W.get(x, z)) * 0.5;
  if (std::abs(W.at(r, y)) < tol && !merged) {
    W.at(r, x) = 0.0;
    W.at(r, y) = 0.0;
    tree.retract(y, r);
    pool.push_back(r);
    r = y;
    merged = true;
  }
  W.at(r, z) = ((W.get(z, x) + W.get(z, y)) - W.get(x, y)) * 0.5;
  if (std::abs(W.at(r, z)) < tol && !merged) {
    W.at(r, x) = 0.0;
    W.at(r, y) = 0.0;
    W.at(r, z) = 0.0;
    tree.retract(z, r);
    pool.push_back(r);
    r = z;
    merged = true;
  }
  hub = r;
  return true;
}

}  // namespace kelvaran
