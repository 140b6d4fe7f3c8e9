/*
 * Shares blocks through one atomic counter, so a worker that finishes early simply takes the next
 * number. The caller's loop is worker 0; run_alongside runs the others beside it and joins them
 * before the counter and flag they reference go out of scope.
 */
#include "parallel/block_scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "parallel/worker_threads.hpp"

namespace kelvaran {

std::size_t thread_count(int requested, std::size_t blocks) {
  const std::size_t wanted = requested > 0 ? static_cast<std::size_t>(requested)
                                           : std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min(wanted, blocks));
}

void run_blocks(std::size_t blocks, int threads, const BlockTask& block,
                const InterruptCheck& interrupted) {
  if (blocks == 0) return;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto work = [&](std::size_t worker) {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        if (worker == 0 && interrupted) interrupted();
        // Each worker overshoots at most once: with 10 blocks and 4 workers the counter ends no
        // higher than 14.
        const std::size_t b = next.fetch_add(1);
        if (b >= blocks) return;
        block(b, worker);
      }
    } catch (...) {
      // Set before rethrowing, so other workers stop at their next check.
      stop = true;
      throw;
    }
  };
  std::vector<std::function<void()>> others;
  const std::size_t workers = thread_count(threads, blocks);
  for (std::size_t k = 1; k < workers; ++k) others.emplace_back([&work, k] { work(k); });
  run_alongside(std::move(others), [&] { work(0); });
}

}  // namespace kelvaran
