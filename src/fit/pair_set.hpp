#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaran {

// Point pairs (i[k], j[k]) with their distances d[k], k < count, borrowed for the call.
struct PairSet {
  const std::int64_t* i = nullptr;
  const std::int64_t* j = nullptr;
  const double* d = nullptr;
  std::size_t count = 0;
};

}  // namespace kelvaran
