// The clocks every component reads time from, so that a test can move time instead of sleeping.
// Production reads the system's clocks; a test installs its own with SetClockForTest (or a
// TestClock) and removes it with SetClockForTest(nullptr). Thread-safe; a clock installed for a
// test is read by every thread.
//
// A thread that waits for a deadline on these clocks waits with WaitUntil, so that a test which
// moves its clock wakes it:
//
//   std::unique_lock lock(mu_);
//   if (!core::WaitUntil(cv_, lock, core::SteadyNow() + linger, [&] { return stop_; })) ...
//
//   core::TestClock clock;         // in a test: time stands still until moved
//   clock.Advance(std::chrono::seconds(2));  // the waiter above wakes and sees its deadline
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace core {

// The wall clock (dates in log lines and records, Unix seconds).
std::chrono::system_clock::time_point Now();

// The monotonic clock (time-outs, intervals, ages).
std::chrono::steady_clock::time_point SteadyNow();

// Replaces the wall clock, the monotonic clock, or both; a null function restores the system's.
// Wakes every WaitUntil, so that each reads the new clock.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> wall,
                     std::function<std::chrono::steady_clock::time_point()> steady = nullptr);

// Wakes every thread inside WaitUntil, and calls every ClockListener, so that each reads the
// clock again; a test calls it after moving the clock it installed (TestClock::Advance does).
// Not to be called with the mutex of a WaitUntil held.
void NotifyClockMoved();

// For a loop that waits on something other than a condition variable (a poll with a time-out):
// `on_moved` runs on the thread of NotifyClockMoved for as long as the listener lives, and
// typically wakes the loop so that it reads the clock again. `on_moved` must not destroy a
// ClockListener or call NotifyClockMoved.
class ClockListener {
 public:
  explicit ClockListener(std::function<void()> on_moved);
  ~ClockListener();
  ClockListener(const ClockListener&) = delete;
  ClockListener& operator=(const ClockListener&) = delete;

  const std::function<void()> on_moved;
};

namespace clock_internal {
bool TestClockInstalled();

// Registers a waiter for NotifyClockMoved for its lifetime. Both the constructor and the
// destructor release `lock` for a moment (the registry is locked before any waiter's mutex).
class Registration {
 public:
  Registration(std::condition_variable& cv, std::unique_lock<std::mutex>& lock);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  std::condition_variable* const cv;
  std::mutex* const mu;

 private:
  std::unique_lock<std::mutex>& lock_;
};

// Under a test clock, a waiter also reads the clock again after this much real time, so that
// a test clock which moves by itself (without NotifyClockMoved) cannot leave it asleep.
inline constexpr std::chrono::milliseconds kTestClockPoll{10};
}  // namespace clock_internal

// std::condition_variable::wait_until on SteadyNow: waits on `cv` (with `lock` held) until
// `pred()` is true or SteadyNow() reaches `deadline`, and returns pred(). With the system's
// clock this is cv.wait_until itself; under a test clock the wait also ends when the clock is
// moved past the deadline. `lock` may be released and taken again while waiting, as with any
// wait on a condition variable.
template <class Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point deadline, Pred pred) {
  if (!clock_internal::TestClockInstalled()) return cv.wait_until(lock, deadline, std::move(pred));
  while (!pred()) {
    if (SteadyNow() >= deadline) return false;
    const clock_internal::Registration registered(cv, lock);
    // Read again once registered: a move of the clock from now on notifies this waiter.
    if (pred()) return true;
    if (SteadyNow() >= deadline) return false;
    cv.wait_for(lock, clock_internal::kTestClockPoll);
  }
  return true;
}

// WaitUntil for a duration from SteadyNow().
template <class Rep, class Period, class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             std::chrono::duration<Rep, Period> timeout, Pred pred) {
  return WaitUntil(
      cv, lock,
      SteadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
      std::move(pred));
}

// A test's clock: installs itself at construction (both clocks at the present time, standing
// still) and restores the system's clocks when destroyed. Advance moves both clocks and wakes
// the waiters. One at a time; Advance and the reads are thread-safe.
class TestClock {
 public:
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void Advance(std::chrono::steady_clock::duration d);

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace core
