/*
 * Exercises the sharing of numbered blocks among threads: how many workers are used, that each
 * block runs once, and how errors and interruptions end a run. Blocks record what happened in
 * atomics or under a mutex, and most assertions are made after run_blocks has returned and its
 * workers are done. Where timing matters, the blocks wait for each other or sleep, so the result
 * does not hang on the scheduler.
 */
#include "parallel/block_scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvaran {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

struct CountCase {
  int requested;
  std::size_t blocks;
  std::size_t expected;
};

class ThreadCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(ThreadCount, TakesTheRequestCappedByTheBlocks) {
  EXPECT_EQ(thread_count(GetParam().requested, GetParam().blocks), GetParam().expected);
}

// With no blocks the count is still 1. The request of -2 is paired with a single block because the
// cap then gives 1 on every machine, whatever its hardware.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadCount,
                         ::testing::Values(CountCase{1, 10, 1}, CountCase{4, 10, 4},
                                           CountCase{4, 3, 3}, CountCase{4, 1, 1},
                                           CountCase{4, 0, 1}, CountCase{-2, 1, 1}));

TEST(ThreadCount, BelowOneAsksForEveryHardwareThread) {
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. The
  // million blocks below keep the cap out of play.
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(thread_count(0, 1000000), hardware);
  EXPECT_EQ(thread_count(-1, 1000000), hardware);
}

TEST(RunBlocks, RunsEveryBlockOnceOnItsWorkersOnly) {
  for (const int threads : {1, 2, 4, 9}) {
    const std::size_t blocks = 7;
    // The counters are atomic, so they can be raised outside the lock; the two sets need it.
    std::vector<std::atomic<int>> runs(blocks);
    std::mutex guard;
    std::set<std::size_t> workers;
    std::set<std::thread::id> ids;
    run_blocks(blocks, threads, [&](std::size_t b, std::size_t worker) {
      ++runs[b];
      const std::lock_guard<std::mutex> lock(guard);
      workers.insert(worker);
      ids.insert(std::this_thread::get_id());
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << threads << " threads";
    // The largest worker index must be below the thread count: 9 threads on 7 blocks allow 0 to 6.
    // The number of thread ids may be smaller, as a worker can find no block left to take.
    EXPECT_LT(*workers.rbegin(), thread_count(threads, blocks));
    EXPECT_LE(ids.size(), thread_count(threads, blocks));
  }
}

TEST(RunBlocks, WorkerZeroIsTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  run_blocks(64, 4, [&](std::size_t, std::size_t worker) {
    // The flag is raised in the workers and asserted once afterwards. It also stays false if
    // worker 0 gets no block.
    if (worker == 0 && std::this_thread::get_id() != caller) elsewhere = true;
  });
  EXPECT_FALSE(elsewhere);
}

TEST(RunBlocks, ABlockErrorStopsLaterBlocksAndPassesOn) {
  std::atomic<std::size_t> started{0};
  EXPECT_THAT(
      [&] {
        run_blocks(1000, 1, [&](std::size_t b, std::size_t) {
          ++started;
          if (b == 3) throw std::runtime_error("block 3");
        });
      },
      ThrowsMessage<std::runtime_error>(StrEq("block 3")));
  // A single worker takes blocks in order, so 0 to 3 start and the failing one is included in the
  // count.
  EXPECT_EQ(started.load(), 4u);
}

TEST(RunBlocks, AnInterruptionOnTheCallingThreadStopsEveryWorker) {
  std::atomic<std::size_t> started{0};
  std::atomic<int> checks{0};
  // The other workers wait for the third check, so the checks have to come from the calling thread
  // while they are held; otherwise this test would hang.
  const InterruptCheck stop_at_third = [&] {
    if (++checks == 3) throw std::runtime_error("interrupted");
  };
  // The other workers hold their first block until the interruption, so that however the
  // threads are scheduled they cannot run every block before the calling thread checks; later
  // blocks take a while, so that the time the calling thread needs to unwind (long under load)
  // cannot let them run every block either.
  const BlockTask block = [&](std::size_t, std::size_t worker) {
    ++started;
    while (worker != 0 && checks.load() < 3) std::this_thread::yield();
    if (worker != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  };
  constexpr std::size_t blocks = 100000;
  EXPECT_THAT([&] { run_blocks(blocks, 4, block, stop_at_third); },
              ThrowsMessage<std::runtime_error>(StrEq("interrupted")));
  // Three workers sleeping 50 microseconds a block need about 0.8 seconds to start half of the
  // blocks, which leaves the interruption ample time to reach them.
  EXPECT_LT(started.load(), blocks / 2);
}

TEST(RunBlocks, NoBlocksRunsNothing) {
  bool ran = false;
  run_blocks(0, 4, [&](std::size_t, std::size_t) { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelvaran
