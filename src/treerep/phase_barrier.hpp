#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kelvaran {

// Holds a fixed number of threads between two phases of their work: each calls
// arrive_and_wait once, the last to arrive runs an action before any of them goes on, and
// all return together. cancel() releases every waiting and every later arrival at once, so
// that a worker that fails, or one that never started, cannot leave the others waiting.
// One use only.
class PhaseBarrier {
 public:
  explicit PhaseBarrier(std::size_t parties) : waiting_for_(parties) {}

  // Returns true when every party arrived and `between` ran (on the last arrival's thread);
  // false when the barrier was cancelled, in which case `between` did not run. An exception
  // from `between` cancels the barrier and passes on to its caller.
  template <class Action>
  bool arrive_and_wait(Action&& between) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_) return false;
    if (--waiting_for_ == 0) {
      try {
        between();
      } catch (...) {
        cancelled_ = true;
        released_.notify_all();
        throw;
      }
      open_ = true;
      released_.notify_all();
      return true;
    }
    released_.wait(lock, [this] { return open_ || cancelled_; });
    return open_;
  }

  void cancel() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (open_) return;
    cancelled_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::size_t waiting_for_;
  bool open_ = false;
  bool cancelled_ = false;
};

}  // namespace kelvaran
