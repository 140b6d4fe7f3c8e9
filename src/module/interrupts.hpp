#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

#include "core/interrupt_check.hpp"
#include "module/interpreter_lock.hpp"

namespace kelvaran {

// Lets pending signals run their Python handlers; a raised KeyboardInterrupt unwinds the
// native call. Needs the interpreter lock.
inline void raise_pending_signals() {
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// Runs `check` at most every 50 ms, so that long loops can call the result at every step.
template <class Check>
InterruptCheck at_most_every_50ms(Check check) {
  auto last = std::chrono::steady_clock::now();
  return [last, check]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(50)) return;
    last = now;
    check();
  };
}

// Checks for Ctrl-C from a native call that released the interpreter lock, taking the lock for
// the check. Signals reach the main thread only, so calls made on other threads are never
// stopped this way.
inline InterruptCheck released_lock_signal_check() {
  return at_most_every_50ms([] {
    const BorrowedLock lock;
    raise_pending_signals();
  });
}

// The same check for a native call that holds the interpreter lock.
inline InterruptCheck held_lock_signal_check() { return at_most_every_50ms(raise_pending_signals); }

}  // namespace kelvaran
