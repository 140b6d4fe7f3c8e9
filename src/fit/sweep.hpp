#pragma once

#include <vector>

namespace kelvaran {

// What one sweep over the point pairs computes, with A the (pairs × edges) 0/1 matrix of which
// edges lie on which pair's path, W the diagonal of pair weights and d the distances.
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

}  // namespace kelvaran
