// The clocks every component reads time from, so that a test can move time instead of sleeping.
// Production reads the system's clocks; a test installs its own with SetClockForTest and removes
// it with SetClockForTest(nullptr). Thread-safe; a clock installed for a test is read by every
// thread.
#pragma once

#include <chrono>
#include <functional>

namespace core {

// The wall clock (dates in log lines and records, Unix seconds).
std::chrono::system_clock::time_point Now();

// The monotonic clock (time-outs, intervals, ages).
std::chrono::steady_clock::time_point SteadyNow();

// Replaces the wall clock, the monotonic clock, or both; a null function restores the system's.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> wall,
                     std::function<std::chrono::steady_clock::time_point()> steady = nullptr);

}  // namespace core
