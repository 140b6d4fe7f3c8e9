#pragma once

#include <cstdint>

namespace kelvaran {

// The tolerance and the point count N of the construction in progress. Written by the driver
// at the start of every run (and never reset), then only read: by the recursive steps on the
// run's thread and by the partition's workers, which start after the write.
extern double treerep_tol;
extern std::int32_t treerep_n;

}  // namespace kelvaran
