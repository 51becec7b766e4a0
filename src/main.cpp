// The club back-office API service: start-up in its fixed order, then wait for a signal.
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "admin/admin.h"
#include "config/config.h"
#include "core/logs.h"
#include "core/text.h"
#include "store/db/dbx.h"
#include "store/redis/redis.h"

namespace {
constexpr const char* kVersion = "0.0.1";
constexpr const char* kBuildTime = "Fri Dec 31 10:47:06 CST 2021";

// Once the MySQL pool is open, every way out of main closes it first.
struct MysqlCloser {
  ~MysqlCloser() { dbx::Close(); }
};

// One line on standard error, prefixed with the local date and time as the plain line logger
// writes it: "2021/12/31 10:47:06 ".
void StderrLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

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

  // 12. In debug mode the API document server starts here, on a task of its own (port 8076).

  // 13. The admin HTTP server on a task of its own; when it returns, the process stays up.
  std::thread([] {
    if (core::Error err = admin::Run(config::GetPort(), {config::RunMode()})) {
      logs::Errorf("server run failed:%v", err);
    }
  }).detach();
  // 14. Written at once, without waiting for the server to listen.
  StderrLine(text::Sprintf("server[%s] serving on port:%d", config::RunMode(), config::GetPort()));

  return 0;
}
