// The club back-office API service: start-up in its fixed order, then wait for a signal.
#include <cstdio>

namespace {
constexpr const char* kVersion = "0.0.1";
constexpr const char* kBuildTime = "Fri Dec 31 10:47:06 CST 2021";
}  // namespace

int main() {
  std::printf("Version: %s\nBuildTime: %s\n\n", kVersion, kBuildTime);
  std::fflush(stdout);
  return 0;
}
