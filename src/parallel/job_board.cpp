/*
 * Shares the parts of posted jobs among threads under one mutex, released while a part runs. Each
 * job lives on the stack of its run() call, and the board keeps a pointer to it only while it may
 * start parts.
 */
#include "parallel/job_board.hpp"

#include <algorithm>

namespace kelvaran {

// Needs the mutex held. The last part, a failure and run() may each close the same job, so a
// repeat must leave open_ alone.
void JobBoard::close(Job& job) {
  const auto at = std::find(jobs_.begin(), jobs_.end(), &job);
  if (at == jobs_.end()) return;
  jobs_.erase(at);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

void JobBoard::run_next(Job& job, std::unique_lock<std::mutex>& lock) {
  const std::size_t k = job.next++;
  if (job.next == job.parts) close(job);
  ++job.running;
  lock.unlock();
  std::exception_ptr error;
  try {
    (*job.part)(k);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  if (error) {
    close(job);
    if (!job.error || k < job.failed_part) {
      job.error = error;
      job.failed_part = k;
    }
  }
  // The owner may leave, and the job end, as soon as the lock is released.
  if (--job.running == 0) ended_.notify_all();
}

void JobBoard::run(std::size_t parts, const Part& part) {
  if (parts == 0) return;
  Job job{&part, parts, 0, 0, 0, nullptr};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
    open_.fetch_add(1, std::memory_order_relaxed);
  }
  if (posted) posted();
  std::unique_lock<std::mutex> lock(mutex_);
  while (job.next < job.parts && !job.error) run_next(job, lock);
  close(job);
  // Helpers may still hold references into this frame, so it must outlast them.
  ended_.wait(lock, [&job] { return job.running == 0; });
  if (job.error) std::rethrow_exception(job.error);
}

void JobBoard::help() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!jobs_.empty()) run_next(*jobs_.back(), lock);
}

}  // namespace kelvaran
