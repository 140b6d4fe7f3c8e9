/*
 * Exercises a board on which an owner posts a job split into parts and other threads may join in.
 * The owner calls run, the posted callback signals that a job is up, and a helper then calls help
 * to take parts. Spin-waits on atomics fix which parts overlap, so the two-thread tests do not
 * rely on lucky timing. Errors from either side must come out of run, and the board must not ask
 * for help once the job is over.
 */
#include "parallel/job_board.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvaran {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// No thread calls help here, so run has to finish the whole job by itself.
TEST(JobBoard, RunsEveryPartOnceAlone) {
  for (const std::size_t parts : {1, 2, 7, 64}) {
    JobBoard board;
    std::vector<std::atomic<int>> runs(parts);
    board.run(parts, [&](std::size_t k) { ++runs[k]; });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << parts << " parts";
    EXPECT_FALSE(board.wanted());
  }
}

TEST(JobBoard, AHelperTakesPartsWhileTheOwnerRunsOne) {
  JobBoard board;
  std::atomic<bool> posted{false};
  // Must be set before run. The helper waits for this signal, as calling help earlier could find
  // no job.
  board.posted = [&] { posted = true; };
  std::vector<std::atomic<int>> runs(8);
  // Each part writes its own element, and the ids are read only after the job is over, so no lock
  // is needed.
  std::vector<std::thread::id> ran_on(8);
  std::atomic<int> helped{0};
  std::thread helper([&] {
    while (!posted) std::this_thread::yield();
    board.help();
    ++helped;
  });
  // The owner takes part 0 first and holds it until the helper has run the other parts.
  board.run(8, [&](std::size_t k) {
    ran_on[k] = std::this_thread::get_id();
    ++runs[k];
    if (k != 0) return;
    EXPECT_TRUE(board.wanted());
    // The owner is stuck in part 0 and the helper calls help once, so that one call has to run all
    // seven other parts or the test hangs.
    for (std::size_t other = 1; other < runs.size(); ++other) {
      while (runs[other] == 0) std::this_thread::yield();
    }
  });
  helper.join();
  EXPECT_EQ(helped.load(), 1);
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  for (std::size_t k = 1; k < ran_on.size(); ++k) EXPECT_NE(ran_on[k], ran_on[0]) << k;
  EXPECT_FALSE(board.wanted());
}

TEST(JobBoard, AFailedPartStopsTheJobAndTheLowestErrorPassesOn) {
  struct Case {
    std::size_t parts;
    std::vector<std::size_t> failing;
    std::string message;
    // Parts begun, the failing one included: with part 3 failing, 0 to 3 start and the count is 4.
    // With parts 0 and 5 failing, part 5 is never reached.
    int started;
  };
  // One thread takes the parts in order: none after the first failure starts.
  for (const Case& c :
       {Case{10, {3}, "part 3", 4}, Case{10, {0, 5}, "part 0", 1}, Case{4, {3}, "part 3", 4}}) {
    JobBoard board;
    std::atomic<int> started{0};
    EXPECT_THAT(
        [&] {
          board.run(c.parts, [&](std::size_t k) {
            ++started;
            for (const std::size_t f : c.failing) {
              if (k == f) throw std::runtime_error("part " + std::to_string(k));
            }
          });
        },
        ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    EXPECT_EQ(started.load(), c.started);
    EXPECT_FALSE(board.wanted());
    // After a failed job help must return at once and must not throw the old error again.
    board.help();
  }
}

TEST(JobBoard, AHelperErrorReachesTheOwnerOnly) {
  JobBoard board;
  std::atomic<bool> posted{false};
  board.posted = [&] { posted = true; };
  std::atomic<bool> helper_threw{false};
  std::atomic<bool> helper_failed{false};
  std::thread helper([&] {
    while (!posted) std::this_thread::yield();
    // An exception leaving a thread function would end the whole program, so it is caught and
    // turned into a flag that is read after the join.
    try {
      board.help();
    } catch (...) {
      helper_threw = true;
    }
  });
  EXPECT_THAT(
      [&] {
        board.run(2, [&](std::size_t k) {
          if (k == 1) {
            // Set just before the throw, and part 0 waits for it. One thread therefore cannot run
            // both parts in turn, and the failure happens while the other part is still under way.
            helper_failed = true;
            throw std::runtime_error("helped part");
          }
          while (!helper_failed) std::this_thread::yield();
        });
      },
      ThrowsMessage<std::runtime_error>(StrEq("helped part")));
  helper.join();
  EXPECT_FALSE(helper_threw);
}

}  // namespace
}  // namespace kelvaran
