/*
 * Checks how run_on_threads and run_alongside start threads, join them and choose the error to
 * rethrow. The tasks count themselves in an atomic that outlives the call, so a count read after
 * the call, even one that threw, tells how many tasks had finished by then. Start failures come
 * from a ThreadStarter that throws at a chosen position, and the parameterised suite tries each
 * position of four tasks.
 */
#include "parallel/worker_threads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace kelvaran {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The returned starter counts its successes in `started`, held by reference, so the caller's
// counter must outlive it. With k = 2 the first two calls start threads and the third throws,
// leaving the counter at 2.
ThreadStarter failing_at(int k, int& started) {
  return [k, &started](std::function<void()> task) {
    if (started == k)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    return std::thread(std::move(task));
  };
}

TEST(RunOnThreads, RunsEveryTaskOnItsOwnThread) {
  std::atomic<int> done{0};
  // Sized up front: each task writes its own element, so the vector needs no lock.
  std::vector<std::thread::id> ids(4);
  std::vector<std::function<void()>> tasks;
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([&, t] {
      ids[t] = std::this_thread::get_id();
      ++done;
    });
  run_on_threads(tasks);
  EXPECT_EQ(done.load(), 4);
  for (const auto& id : ids) EXPECT_NE(id, std::this_thread::get_id());
}

// Two tasks throw, and the error of the lower-numbered one must win however the threads are
// scheduled.
TEST(RunOnThreads, TaskErrorsArriveAfterEveryTaskRan) {
  std::atomic<int> done{0};
  std::vector<std::function<void()>> tasks = {[&] { ++done; },
                                              [&] {
                                                ++done;
                                                throw std::length_error("first");
                                              },
                                              [&] {
                                                ++done;
                                                throw std::runtime_error("second");
                                              },
                                              [&] { ++done; }};
  EXPECT_THAT([&] { run_on_threads(tasks); }, ThrowsMessage<std::length_error>(StrEq("first")));
  EXPECT_EQ(done.load(), 4);
}

class StartFailure : public ::testing::TestWithParam<int> {};

TEST_P(StartFailure, JoinsTheStartedThreadsAndRethrows) {
  const int failing = GetParam();
  std::atomic<int> done{0};
  std::vector<std::function<void()>> tasks(4, [&] { ++done; });
  int started = 0;
  EXPECT_THROW(run_on_threads(tasks, failing_at(failing, started)), std::system_error);
  EXPECT_EQ(started, failing);
  EXPECT_EQ(done.load(), failing);  // every started task finished: it was joined
}

INSTANTIATE_TEST_SUITE_P(Workers, StartFailure, ::testing::Values(0, 1, 2, 3));

TEST(RunAlongside, TheCallerWorksTooAndItsErrorComesFirst) {
  std::atomic<int> done{0};
  const auto caller = std::this_thread::get_id();
  std::thread::id own_thread;
  std::vector<std::function<void()>> tasks(3, [&] {
    ++done;
    throw std::runtime_error("other");
  });
  EXPECT_THAT(
      [&] {
        run_alongside(tasks, [&] {
          own_thread = std::this_thread::get_id();
          ++done;
          throw std::length_error("own");
        });
      },
      ThrowsMessage<std::length_error>(StrEq("own")));
  EXPECT_EQ(own_thread, caller);
  EXPECT_EQ(done.load(), 4);  // every thread ran and was joined before the error left
  // Own work that succeeds lets the tasks' error through.
  EXPECT_THAT([&] { run_alongside(tasks, [] {}); },
              ThrowsMessage<std::runtime_error>(StrEq("other")));
}

}  // namespace
}  // namespace kelvaran
