// The club back-office API service: start-up in its fixed order, then wait for a signal.
#include <cstdio>
#include <ctime>
#include <string>

#include "clients/vesk/vesk.h"
#include "config/config.h"
#include "core/logs.h"
#include "store/db/dbx.h"
#include "store/redis/redis.h"

namespace {
constexpr const char* kVersion = "0.0.1";
constexpr const char* kBuildTime = "Fri Dec 31 10:47:06 CST 2021";

// Once the MySQL pool is open, every way out of main closes it first.
struct MysqlCloser {
  ~MysqlCloser() { dbx::Close(); }
};

core::Error InitRedis(const config::EntityRedis& r) {
  return redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout);
}
}  // namespace

int main() {
  std::printf("Version: %s\nBuildTime: %s\n\n", kVersion, kBuildTime);
  std::fflush(stdout);

  // MySQL, then Redis. A failed start exits non-zero, so a supervisor sees it as one.
  const config::EntityMysql mysql = config::GetMysql();
  if (core::Error err = dbx::ConnMySQL(mysql.Host, mysql.DBName, mysql.User, mysql.Password,
                                       mysql.MaxIdleConnection, mysql.MaxConnection)) {
    logs::Errorf("server start failed when mysql init:%v", err);
    return 1;
  }
  const MysqlCloser close_mysql;
  if (core::Error err = InitRedis(config::GetRedis())) {
    logs::Errorf("server start failed when redis init:%v", err);
    return 1;
  }
  // A change of the redis section connects Redis again (under the configuration's write lock).
  config::OnRedisChange(InitRedis);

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
      return 1;
    }
    vesk::SetInstance(std::move(instance).value());
  }
  return 0;
}
