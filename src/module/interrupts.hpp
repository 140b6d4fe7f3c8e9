#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

#include "core/interrupt_check.hpp"
#include "module/interpreter_lock.hpp"

namespace kelvaran {

// Checks for Ctrl-C from a native call that released the interpreter lock: at most every
// 50 ms it takes the lock and lets pending signals run their Python handlers; a raised
// KeyboardInterrupt unwinds the native call. Signals reach the main thread only, so calls
// made on other threads are never stopped this way.
inline InterruptCheck released_lock_signal_check() {
  auto last = std::chrono::steady_clock::now();
  return [last]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(50)) return;
    last = now;
    const BorrowedLock lock;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  };
}

// The same check for a native call that holds the interpreter lock.
inline InterruptCheck held_lock_signal_check() {
  auto last = std::chrono::steady_clock::now();
  return [last]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(50)) return;
    last = now;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  };
}

}  // namespace kelvaran
