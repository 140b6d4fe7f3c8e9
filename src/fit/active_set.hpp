#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelvaran {

// Primal-dual active set (Hintermüller, Ito, Kunisch 2002) for min over y >= 0 of the convex
// quadratic 2 g0ᵀ (y − x) + (y − x)ᵀ H (y − x), x >= 0, when a face's Newton system can be
// solved exactly: each step holds the predicted active set at 0, solves for the others and
// predicts the next set from the multipliers, so that a set that changes by many thousands of
// edges is found in a few steps, where a projected Newton step (whose projected arc is a
// descent direction only for tiny steps when many edges clip) moves a few at a time.
// product(p, out) sets out = H p and returns false when no budget is left; solve(r, free, z)
// sets z = H⁻¹ r on the free coordinates (0 elsewhere). diag: H's diagonal, which scales the
// multipliers against the lengths (entries <= 0 are taken as 1). Coordinates in `fixed` keep
// their value. Returns y >= 0: the last step's solution clipped at 0 (the minimiser once the
// set no longer changes), after at most max_steps steps.
template <typename Product, typename Solve>
std::vector<double> active_set_minimise(const std::vector<double>& x, const std::vector<double>& g0,
                                        const std::vector<double>& diag,
                                        const std::vector<char>& fixed, Product&& product,
                                        Solve&& solve, int max_steps) {
  const std::size_t E = x.size();
  std::vector<char> active(E), free(E);
  for (std::size_t e = 0; e < E; ++e) {
    const double D = diag[e] > 0.0 ? diag[e] : 1.0;
    active[e] = !fixed[e] && x[e] - g0[e] / D <= 0.0;
  }
  std::vector<double> base(E), hb(E), r(E), z(E), hz(E), y = x;
  for (int step = 0; step < max_steps; ++step) {
    bool clipped = false;
    for (std::size_t e = 0; e < E; ++e) {
      base[e] = active[e] ? -x[e] : 0.0;
      clipped = clipped || base[e] != 0.0;
      free[e] = !fixed[e] && !active[e];
    }
    if (clipped) {
      if (!product(base, hb)) break;
    } else {
      std::fill(hb.begin(), hb.end(), 0.0);
    }
    for (std::size_t e = 0; e < E; ++e) r[e] = free[e] ? -(g0[e] + hb[e]) : 0.0;
    solve(r, free, z);
    for (std::size_t e = 0; e < E; ++e) y[e] = fixed[e] ? x[e] : x[e] + base[e] + z[e];
    if (!product(z, hz)) break;
    bool changed = false;
    for (std::size_t e = 0; e < E; ++e) {
      if (fixed[e]) continue;
      const double D = diag[e] > 0.0 ? diag[e] : 1.0;
      const double multiplier = g0[e] + hb[e] + hz[e];
      const char now = y[e] - multiplier / D <= 0.0;
      changed = changed || now != active[e];
      active[e] = now;
    }
    if (!changed) break;
  }
  for (double& v : y) v = std::max(v, 0.0);
  return y;
}

}  // namespace kelvaran
