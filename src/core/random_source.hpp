#pragma once

#include <cstdint>
#include <random>

namespace kelvaran {

// The 32-bit Mersenne Twister; its output sequence is the published MT19937 one.
using RandomEngine = std::mt19937;

// A new engine seeded with 1, the state shared_rng starts from.
RandomEngine seeded_engine();

// The one process-wide engine, created and seeded on first use (thread-safe), never reseeded.
// Every random choice of the construction comes from it, so a fresh process given the same
// calls in the same order repeats the same results. Drawing is not synchronised: only the
// thread running a construction draws.
RandomEngine& shared_rng();

// Uniform integer in [0, bound), bound >= 2, by rejecting the last incomplete block of
// outputs; each attempt consumes one output.
std::uint32_t draw_below(RandomEngine& rng, std::uint32_t bound);

// Forward Fisher-Yates shuffle of [first, last): for t = 1..n-1, swap a[t] with
// a[draw_below(t+1)]. Fewer than two elements draw nothing. The number and order of draws are
// part of the results, so no library shuffle may replace it.
void shuffle_ids(RandomEngine& rng, std::int32_t* first, std::int32_t* last);

// A stream of 32-bit draws keyed by a 64-bit value (SplitMix64): cheap to start, so that every
// step of a construction can draw from a stream of its own that no other step's timing moves.
struct StepStream {
  std::uint64_t state;
  std::uint32_t operator()();
};

// The key of a run's first step, and of the step a step with key `parent` leads to through
// its zone `zone`. Distinct inputs give keys that differ in about half their bits.
std::uint64_t root_stream_key(std::uint64_t seed);
std::uint64_t child_stream_key(std::uint64_t parent, std::uint64_t zone);

// draw_below and shuffle_ids on a step's stream, by the same rules.
std::uint32_t draw_below(StepStream& rng, std::uint32_t bound);
void shuffle_ids(StepStream& rng, std::int32_t* first, std::int32_t* last);

}  // namespace kelvaran
