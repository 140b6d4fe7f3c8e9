#pragma once

#include <cstdint>

namespace kelvaran {

// Distances between the points 0..size()-1 of some data, computed when asked for.
// distance(i, j) takes i != j, both in range, and is symmetric. It need not be thread-safe:
// a source whose distance() any number of threads may call at once says so in
// concurrent_reads(), and only then do the threads of one run ask it side by side.
class DistanceSource {
 public:
  virtual ~DistanceSource() = default;
  virtual std::int32_t size() const = 0;
  virtual double distance(std::int32_t i, std::int32_t j) = 0;
  virtual bool concurrent_reads() const { return false; }
  // True when distance() costs about what looking up a kept copy would (a row of coordinates,
  // an array read in place): callers then ask again instead of remembering what they read.
  virtual bool cheap_reads() const { return false; }
  // Hints that distance() will soon read point i, so that its data can be on its way.
  virtual void prefetch(std::int32_t) const {}
};

}  // namespace kelvaran
