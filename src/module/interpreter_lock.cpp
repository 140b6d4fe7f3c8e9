#include "module/interpreter_lock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvaran {
namespace {

namespace py = pybind11;

struct Gate {
  std::mutex mutex;
  std::condition_variable passed;
  bool closed = false;
  std::thread::id closer;
  int passing = 0;  // threads let through and not yet holding the lock
};

// Never destroyed: threads that wait at the gate outlive the module's static objects.
Gate& gate() {
  static Gate* const g = new Gate;
  return *g;
}

[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the lock for a thread that released it with `state`, unless the gate is closed.
void take_lock(PyThreadState* state) {
  Gate& g = gate();
  {
    std::unique_lock<std::mutex> hold(g.mutex);
    if (g.closed && std::this_thread::get_id() != g.closer) {
      hold.unlock();
      wait_for_the_end();
    }
    ++g.passing;
  }
  PyEval_RestoreThread(state);
  {
    const std::lock_guard<std::mutex> hold(g.mutex);
    --g.passing;
  }
  g.passed.notify_all();
}

// Called with the lock held, from the interpreter's exit callbacks on the main thread.
void close_gate() {
  Gate& g = gate();
  {
    const std::lock_guard<std::mutex> hold(g.mutex);
    g.closed = true;
    g.closer = std::this_thread::get_id();
  }
  const py::gil_scoped_release unlocked;
  std::unique_lock<std::mutex> hold(g.mutex);
  g.passed.wait(hold, [&g] { return g.passing == 0; });
}

}  // namespace

void register_lock_gate() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&close_gate));
}

ReleasedLock::ReleasedLock() : state_(PyEval_SaveThread()) {}

ReleasedLock::~ReleasedLock() { take_lock(state_); }

BorrowedLock::BorrowedLock() : state_(PyGILState_GetThisThreadState()) { take_lock(state_); }

BorrowedLock::~BorrowedLock() { PyEval_SaveThread(); }

}  // namespace kelvaran
