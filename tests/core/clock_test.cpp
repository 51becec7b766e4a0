/*
 * Checks waits with a deadline under a hand-moved test clock and under the system clock. Threads
 * block in core::WaitUntil through a Waiter until the clock is advanced, the flag is set or the
 * deadline passes. While a TestClock exists, core::SteadyNow and the waits follow it, so it has to
 * be created before start times are taken.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// One waiter on its own lock, condition and flag.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  // Atomic because the test polls it without the lock; result and woke_at are plain and are read
  // once the wait is over.
  std::atomic<bool> done{false};
  bool result = true;
  SteadyTime woke_at{};

  void Wait(SteadyTime deadline) {
    std::unique_lock lock(mu);
    result = core::WaitUntil(cv, lock, deadline, [&] { return flag; });
    woke_at = core::SteadyNow();
    done = true;
  }
};

TEST(WaitUntil, UnderATestClockEndsOnlyWhenTheClockPassesTheDeadline) {
  core::TestClock clock;
  const SteadyTime start = core::SteadyNow();
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<std::thread> threads;
  for (int i = 1; i <= 4; ++i) {
    waiters.push_back(std::make_unique<Waiter>());
    threads.emplace_back(
        [w = waiters.back().get(), deadline = start + i * 1s] { w->Wait(deadline); });
  }
  std::this_thread::sleep_for(30ms);  // real time passes; the test clock stands still
  for (auto& w : waiters) EXPECT_FALSE(w->done);
  // Two seconds reach the deadlines at 1 s and 2 s, so waiters 0 and 1 end while waiter 2, due at
  // 3 s, sleeps on.
  clock.Advance(2s);
  while (!waiters[0]->done || !waiters[1]->done) std::this_thread::yield();
  EXPECT_FALSE(waiters[2]->done);
  clock.Advance(2s);
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(waiters[i]->result) << i;
    EXPECT_GE(waiters[i]->woke_at, start + (i + 1) * 1s) << i;
  }
}

TEST(WaitUntil, ANotifiedPredicateEndsTheWaitUnderEitherClock) {
  for (bool test_clock : {false, true}) {
    std::optional<core::TestClock> clock;
    if (test_clock) clock.emplace();
    Waiter w;
    std::thread t([&] { w.Wait(core::SteadyNow() + 1h); });
    {
      // The flag changes under the waiter's mutex, so the notification can't fall between its
      // predicate check and its sleep and leave it waiting for the hour.
      std::lock_guard lock(w.mu);
      w.flag = true;
    }
    w.cv.notify_all();
    t.join();
    EXPECT_TRUE(w.result) << test_clock;
  }
}

TEST(WaitUntil, WithTheSystemClockReturnsFalseAtAPastDeadline) {
  Waiter w;
  w.Wait(core::SteadyNow() + 1ms);
  EXPECT_FALSE(w.result);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  EXPECT_TRUE(core::WaitFor(cv, lock, 1h, [] { return true; }));
}

TEST(ClockListener, RunsWhenTheTestClockMovesUntilItGoes) {
  core::TestClock clock;
  std::atomic<int> calls{0};
  {
    // The listener lives for this block; the third advance comes after its destruction and leaves
    // calls at 2.
    core::ClockListener listener([&] { calls++; });
    clock.Advance(1s);
    clock.Advance(1s);
    EXPECT_EQ(calls.load(), 2);
  }
  clock.Advance(1s);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
