/*
 * Runs tasks on new threads and carries their exceptions back to the caller through exception_ptr
 * slots, which are read only after the joins.
 */
#include "parallel/worker_threads.hpp"

#include <exception>

namespace kelvaran {

std::thread start_std_thread(std::function<void()> task) { return std::thread(std::move(task)); }

void run_on_threads(std::vector<std::function<void()>> tasks, const ThreadStarter& start) {
  std::vector<std::exception_ptr> errors(tasks.size());
  std::vector<std::thread> threads;
  // Reserved so that push_back cannot fail on allocation while holding a started thread, whose
  // destruction unjoined would terminate the process.
  threads.reserve(tasks.size());
  std::exception_ptr start_error;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    try {
      threads.push_back(start([&tasks, &errors, t] {
        try {
          tasks[t]();
        } catch (...) {
          errors[t] = std::current_exception();
        }
      }));
    } catch (...) {
      start_error = std::current_exception();
      break;
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (start_error) std::rethrow_exception(start_error);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

void run_alongside(std::vector<std::function<void()>> tasks, const std::function<void()>& own,
                   const ThreadStarter& start) {
  std::exception_ptr others;
  std::thread joiner;
  if (!tasks.empty()) {
    // One extra thread starts and joins the tasks, leaving the caller free for `own`. If this
    // start throws, `own` has not run.
    joiner = start([&] {
      try {
        run_on_threads(std::move(tasks), start);
      } catch (...) {
        others = std::current_exception();
      }
    });
  }
  std::exception_ptr mine;
  try {
    own();
  } catch (...) {
    mine = std::current_exception();
  }
  // Joined before either rethrow, because that thread uses `tasks` and `others` by reference.
  if (joiner.joinable()) joiner.join();
  if (mine) std::rethrow_exception(mine);
  if (others) std::rethrow_exception(others);
}

}  // namespace kelvaran
