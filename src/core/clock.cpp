/*
 * Answers time queries from the system's clocks or from functions installed for a test. Readers
 * take the mutex only when the atomic flag is set; the setter stores both functions under that
 * mutex before it updates the flag.
 */
#include "core/clock.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace core {

namespace {
// Checked on every read: one relaxed load when no test clock is installed.
std::atomic<bool> overridden{false};
std::mutex mu;  // the two functions below
std::function<std::chrono::system_clock::time_point()> wall_fn;
std::function<std::chrono::steady_clock::time_point()> steady_fn;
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
  std::lock_guard lock(mu);
  wall_fn = std::move(wall);
  steady_fn = std::move(steady);
  overridden.store(wall_fn || steady_fn, std::memory_order_release);
}

}  // namespace core
