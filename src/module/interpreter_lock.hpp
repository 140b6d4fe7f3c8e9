#pragma once

#include <pybind11/pybind11.h>

namespace kelvaran {

// Once the interpreter has begun to shut down, a thread that waits for its lock is ended by an
// unwinding of its stack, and the unwinding aborts the process when it meets a C++ destructor
// or a native call in flight. So the module's calls take the lock back through a gate: the
// interpreter's exit callbacks close it, letting the threads already waiting for the lock
// through first; from then on a thread other than the main one that comes to take the lock
// waits at the gate until the process ends, and the interpreter's shutdown goes on without it.

// Registers the closing of the gate among the interpreter's exit callbacks.
void register_lock_gate();

// Releases the interpreter lock for its lifetime; the destructor takes it back through the gate.
class ReleasedLock {
 public:
  ReleasedLock();
  ~ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock for its lifetime, through the gate, on a thread that released it.
class BorrowedLock {
 public:
  BorrowedLock();
  ~BorrowedLock();
  BorrowedLock(const BorrowedLock&) = delete;
  BorrowedLock& operator=(const BorrowedLock&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace kelvaran
