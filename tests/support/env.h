// What every test binary that needs outside servers shares: the variables scripts/test exports
// (CLUB_MYSQL_ADDR and the others), and a bounded wait for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// The variable's value; fails the test (no silent skip) when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test (or source "
                  << "scripts/stack.sh and stack_start first)";
    return {};
  }
  return v;
}

// Waits (bounded) until `cond` holds.
inline bool Await(const std::function<bool()>& cond,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
