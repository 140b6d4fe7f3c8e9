/*
 * Checks that threads meeting at a barrier are released together, after one of them has run the
 * action. A true return means the phase completed, a false one that the barrier was cancelled,
 * either by cancel() or by an action that threw.
 */
#include "treerep/phase_barrier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvaran {
namespace {

TEST(PhaseBarrier, ActionRunsOnceAfterEveryArrivalAndBeforeAnyReturn) {
  constexpr int parties = 4;
  PhaseBarrier barrier(parties);
  std::atomic<int> arrived{0};
  std::atomic<int> actions{0};
  std::atomic<int> seen_by_action{-1};
  // Each thread writes just its own int, so no lock is needed; elements of a vector<bool> could
  // share a byte and race.
  std::vector<int> after(parties, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < parties; ++t) {
    threads.emplace_back([&, t] {
      ++arrived;
      const bool open = barrier.arrive_and_wait([&] {
        seen_by_action = arrived.load();
        ++actions;
      });
      after[static_cast<std::size_t>(t)] = open ? actions.load() : -2;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(actions.load(), 1);
  EXPECT_EQ(seen_by_action.load(), parties);
  for (int t = 0; t < parties; ++t) EXPECT_EQ(after[static_cast<std::size_t>(t)], 1) << t;
}

// Two arrivals can't fill a barrier of three, so only the cancel can end the wait. The waiter may
// arrive before or after it; both orders give false.
TEST(PhaseBarrier, CancelReleasesWaitersAndLaterArrivals) {
  PhaseBarrier barrier(3);
  std::vector<int> result(2, -1);
  std::thread waiter([&] { result[0] = barrier.arrive_and_wait([] {}); });
  barrier.cancel();
  waiter.join();
  result[1] = barrier.arrive_and_wait([] { FAIL() << "a cancelled barrier runs no action"; });
  EXPECT_EQ(result, (std::vector<int>{0, 0}));
}

TEST(PhaseBarrier, AFailingActionCancelsAndPassesOnItsError) {
  PhaseBarrier barrier(2);
  // 1: the action threw here; 0: released as cancelled; -1: passed (must not happen).
  std::vector<int> outcome(2, -1);
  // Either thread may run the action, so the outcomes are 1 and 0 in either order.
  const auto party = [&](std::size_t t) {
    try {
      outcome[t] = barrier.arrive_and_wait([] { throw std::runtime_error("failed"); }) ? -1 : 0;
    } catch (const std::runtime_error&) {
      outcome[t] = 1;
    }
  };
  std::thread other(party, 0);
  party(1);
  other.join();
  EXPECT_EQ(outcome[0] + outcome[1], 1);
  EXPECT_TRUE(outcome[0] >= 0 && outcome[1] >= 0);
}

}  // namespace
}  // namespace kelvaran
