#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace kelvaran {

// Starts a thread for a task. The construction uses std::thread; tests substitute a starter
// that fails on purpose.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

std::thread start_std_thread(std::function<void()> task);

// Runs each task on a new thread of its own, started in order, and joins them all in order.
// No exception leaves a thread: a task's error is kept and rethrown here after every thread
// has been joined (the first in task order when several fail). When a thread cannot be
// started, no further one is started, the started ones are joined, and the start error
// (std::system_error) is rethrown. No thread outlives the call.
void run_on_threads(std::vector<std::function<void()>> tasks,
                    const ThreadStarter& start = start_std_thread);

// run_on_threads for `tasks`, while the calling thread runs `own` meanwhile; every thread is
// joined before an error passes on, the calling thread's own error first.
void run_alongside(std::vector<std::function<void()>> tasks, const std::function<void()>& own,
                   const ThreadStarter& start = start_std_thread);

}  // namespace kelvaran
