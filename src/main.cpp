// The club back-office API service: start-up in its fixed order, then wait for a signal.
#include <cstdio>
#include <ctime>
#include <string>

#include "clients/vesk/vesk.h"
#include "config/config.h"

namespace {
constexpr const char* kVersion = "0.0.1";
constexpr const char* kBuildTime = "Fri Dec 31 10:47:06 CST 2021";
}  // namespace

int main() {
  std::printf("Version: %s\nBuildTime: %s\n\n", kVersion, kBuildTime);
  std::fflush(stdout);

  // 10. The user/account service: one process-wide instance; start-up ends when it cannot be
  // reached.
  {
    const config::EntityVesk section = config::GetVesk();
    vesk::Option option;
    option.IP = section.IP;
    option.Port = section.Port;
    option.AppID = section.AppID;
    option.AuthKey = section.AuthKey;
    option.MaxPoolSize = section.MaxPoolSize;
    auto instance = vesk::NewInstance(option);
    if (!instance) {
      char stamp[32];
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
      std::fprintf(stderr, "%s %s\n", stamp, instance.error().Text().c_str());
      // TODO(dbx): dbx::Close() here once the MySQL pool (step 4) is in this file.
      return 1;
    }
    vesk::SetInstance(std::move(instance).value());
  }
  return 0;
}
