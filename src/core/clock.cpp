#include "core/clock.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace core {

namespace {
// Checked on every read: one relaxed load when no test clock is installed.
std::atomic<bool> overridden{false};
std::mutex mu;  // the two functions below
std::function<std::chrono::system_clock::time_point()> wall_fn;
std::function<std::chrono::steady_clock::time_point()> steady_fn;

// Threads inside WaitUntil under a test clock, and the listeners. Lock order: the registry's
// mutex, then a waiter's. Never destroyed: components that end at exit still deregister.
struct Registry {
  std::mutex mu;
  std::vector<const clock_internal::Registration*> waiters;
  std::vector<const ClockListener*> listeners;
};
Registry& TheRegistry() {
  static Registry* const r = new Registry;
  return *r;
}
}  // namespace

std::chrono::system_clock::time_point Now() {
  if (overridden.load(std::memory_order_acquire)) {
    // Held while the installed function runs, so that function must not call back into this clock.
    std::lock_guard lock(mu);
    // Empty when only the other clock is replaced.
    if (wall_fn) return wall_fn();
  }
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SteadyNow() {
  if (overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu);
    if (steady_fn) return steady_fn();
  }
  return std::chrono::steady_clock::now();
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> wall,
                     std::function<std::chrono::steady_clock::time_point()> steady) {
  {
    std::lock_guard lock(mu);
    wall_fn = std::move(wall);
    steady_fn = std::move(steady);
    overridden.store(wall_fn || steady_fn, std::memory_order_release);
  }
  NotifyClockMoved();
}

void NotifyClockMoved() {
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mu);
  for (const clock_internal::Registration* r : reg.waiters) {
    // Taking the waiter's mutex: it is either waiting (and is woken) or has not yet read the
    // clock again (and reads the moved one).
    std::lock_guard waiter(*r->mu);
    r->cv->notify_all();
  }
  for (const ClockListener* l : reg.listeners) l->on_moved();
}

ClockListener::ClockListener(std::function<void()> f) : on_moved(std::move(f)) {
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mu);
  reg.listeners.push_back(this);
}

ClockListener::~ClockListener() {
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mu);
  reg.listeners.erase(std::find(reg.listeners.begin(), reg.listeners.end(), this));
}

namespace clock_internal {

bool TestClockInstalled() { return overridden.load(std::memory_order_acquire); }

Registration::Registration(std::condition_variable& c, std::unique_lock<std::mutex>& lock)
    : cv(&c), mu(lock.mutex()), lock_(lock) {
  lock_.unlock();
  Registry& reg = TheRegistry();
  std::lock_guard registry_lock(reg.mu);
  reg.waiters.push_back(this);
  lock_.lock();
}

Registration::~Registration() {
  lock_.unlock();
  {
    Registry& reg = TheRegistry();
    std::lock_guard registry_lock(reg.mu);
    reg.waiters.erase(std::find(reg.waiters.begin(), reg.waiters.end(), this));
  }
  lock_.lock();
}

}  // namespace clock_internal

TestClock::TestClock()
    : wall_(std::chrono::system_clock::now()), steady_(std::chrono::steady_clock::now()) {
  SetClockForTest(
      [this] {
        std::lock_guard lock(mu_);
        return wall_;
      },
      [this] {
        std::lock_guard lock(mu_);
        return steady_;
      });
}

TestClock::~TestClock() { SetClockForTest(nullptr); }

void TestClock::Advance(std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
  }
  NotifyClockMoved();
}

}  // namespace core
