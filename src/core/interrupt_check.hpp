#pragma once

#include <cstddef>
#include <functional>

namespace kelvaran {

// Gives the caller of a long computation a way to stop it: the computation calls it on its own
// thread between units of work (a construction step, a search from one vertex), and the
// check stops the computation by throwing. Empty means never stop. The computation is
// exception-safe at those points: it releases what it holds and leaves its inputs unchanged.
using InterruptCheck = std::function<void()>;

// Steps of a loop of cheap steps (a few hundred nanoseconds each at most) between two checks.
constexpr std::size_t kStepsPerCheck = std::size_t{1} << 16;

// Checks on every kStepsPerCheck-th step of such a loop, `step` counting from 0; shorter loops
// never check.
inline void check_every(const InterruptCheck& interrupted, std::size_t step) {
  if (interrupted && (step + 1) % kStepsPerCheck == 0) interrupted();
}

}  // namespace kelvaran
