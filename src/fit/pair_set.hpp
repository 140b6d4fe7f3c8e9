#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaran {

// Point pairs (i[k], j[k]) with their distances d[k], k < count, borrowed for the call. Ids are
// int32 as the sampler gives them (half the memory of int64 at tens of millions of pairs) or
// int64 as callers may pass them; both are checked against the point count as they are.
template <typename Id>
struct PairSetOf {
  const Id* i = nullptr;
  const Id* j = nullptr;
  const double* d = nullptr;
  std::size_t count = 0;
};

using PairSet = PairSetOf<std::int64_t>;
using PairSet32 = PairSetOf<std::int32_t>;

}  // namespace kelvaran
