// The club back-office API service: start-up in its fixed order, then wait for a signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "badwords/badwords.h"
#include "clients/ali/ali.h"
#include "clients/kafka/kafka.h"
#include "clients/prop/framing.h"
#include "clients/propsrv/propsrv.h"
#include "clients/vesk/vesk.h"
#include "config/config.h"
#include "core/console.h"
#include "core/logs.h"
#include "core/text.h"
#include "docs/docs.h"
#include "ops/notify.h"
#include "ops/ops.h"
#include "store/db/dbx.h"
#include "store/models/models.h"
#include "store/redis/redis.h"

namespace {

constexpr const char* kVersion = "0.0.1";
constexpr const char* kBuildTime = "Fri Dec 31 10:47:06 CST 2021";

void StderrLine(std::string_view message) { core::ConsoleLine(stderr, message); }

// Ends the process without running static destructors: the background threads of the
// components (configuration poller, log writer, clients) end with it, unstopped.
[[noreturn]] void End(int status) {
  // Lines still queued for the log file are written first (bounded: a stuck disk cannot hold
  // the process up), so a failure's line is not lost.
  (void)logs::Flush(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// End once the MySQL pool is open: the pool is closed first.
[[noreturn]] void CloseAndEnd(int status) {
  dbx::Close();
  End(status);
}

core::Error InitRedis(const config::EntityRedis& r) {
  return redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout);
}

// The signal queue: the handler puts the signal number into a pipe of which only the first
// byte is ever read.
int signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = write(signal_pipe[1], &b, 1);
  errno = saved;
}

bool RegisterSignals() {
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return false;
  fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
}

int WaitSignal() {
  unsigned char b = 0;
  for (;;) {
    const ssize_t n = read(signal_pipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// The platform's name of a signal.
std::string SignalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal " + std::to_string(signo);
  }
}

// The dictionary file on the file server at `host` ("host:port"; a URL's scheme may lead).
std::string DictURL(const std::string& host) {
  const std::string base = host.find("://") == std::string::npos ? "http://" + host : host;
  return base + "/dict/badwords.txt?_v=2020120701";
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

int main() {
  // 1. The version banner.
  std::printf("Version: %s\nBuildTime: %s\n\n", kVersion, kBuildTime);
  std::fflush(stdout);

  // 2. The configuration: loaded from the configuration service, watched, dumped.
  config::Init();
  if (std::vector<std::string> missing = config::MissingSections(); !missing.empty()) {
    StderrLine("server start failed: the configuration has no section " + JoinComma(missing));
    End(1);
  }

  // 3. The service log.
  {
    const config::EntityLog log = config::GetLog();
    logs::Init(log.Dir, log.File, log.Level, log.SaveFile);
  }

  // 4. MySQL. A failed start exits non-zero, so a supervisor sees it as one.
  {
    const config::EntityMysql mysql = config::GetMysql();
    if (core::Error err =
            dbx::ConnMySQL(mysql.Host, mysql.DBName, mysql.User, mysql.Password,
                           mysql.MaxIdleConnection, mysql.MaxConnection, mysql.IOTimeout)) {
      logs::Errorf("server start failed when mysql init:%v", err);
      End(1);
    }
  }
  // 5. From here on every way out closes the MySQL pool first (CloseAndEnd).
  // 6. Redis.
  if (core::Error err = InitRedis(config::GetRedis())) {
    logs::Errorf("server start failed when redis init:%v", err);
    CloseAndEnd(1);
  }
  // A change of the redis section connects Redis again (under the configuration's write lock).
  config::OnRedisChange(InitRedis);

  // 7. The sensitive-word dictionary, from the file server named by dict_host; without it the
  // service runs with no dictionary (no name is refused for its words).
  if (const std::string host = config::GetDictHost(); host.empty()) {
    logs::Info("dict_host is empty: the sensitive-word dictionary is not started");
  } else {
    badwords::Config dict;
    dict.SetDictURL(DictURL(host))
        .SetCheckInterval(600)
        .SetLogger(std::make_shared<badwords::DefaultLogger>());
    if (core::Error err = badwords::Init(std::move(dict))) {
      logs::Errorf("sensitive-word dictionary start failed:%v", err);
    }
  }
  // 8. The prop server connection: the substitution table both ends share, then propsrv.Conn,
  // which logs its own failure (the service starts either way; the client keeps reconnecting).
  {
    const config::EntityPropServer ps = config::GetPropServer();
    if (core::Error err = prop::SetSendTable(ps.SendTable)) {
      StderrLine("server start failed: propServer.send_table: " + err.Text());
      CloseAndEnd(1);
    }
    propsrv::Conn(ps.Addr, ps.Port, ps.TimeOut);
  }
  // 9. The Log Service producer: nothing without an endpoint.
  ali::StartProducer();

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
      StderrLine(instance.error().Text());
      CloseAndEnd(1);
    }
    vesk::SetInstance(std::move(instance).value());
  }

  // 11. The signal queue for SIGTERM and SIGINT.
  if (!RegisterSignals()) {
    StderrLine("server start failed: cannot register for signals");
    CloseAndEnd(1);
  }

  // 12. In debug mode only, the API document server on port 8076, on threads of its own; it
  // lives as long as the process. A failure to listen is logged and the service goes on.
  static const std::unique_ptr<docs::Browser> doc_server = docs::StartInDebug(config::RunMode());

  // The operations port (ops_port; none by default): health, readiness, metrics. The metrics
  // and the server live until the process ends. A port that cannot be opened is logged; the
  // service runs without it.
  ops::Metrics* metrics = nullptr;
  ops::Server* ops_server = nullptr;
  if (const int64_t ops_port = config::GetOpsPort(); ops_port != 0) {
    http::Router routes;
    admin::Register(routes);
    metrics = new ops::Metrics(routes.Routes());
    metrics->InstallPeerCallSink();
    ops::AddServiceReadings(*metrics);
    ops::Options o;
    o.address = config::GetOpsAddr();
    o.port = static_cast<uint16_t>(ops_port);
    o.checks = ops::ServiceChecks();
    o.metrics = metrics;
    if (ops_port < 0 || ops_port > 65535) {
      logs::Errorf("ops server start failed:listen tcp %s:%d: invalid port", o.address, ops_port);
    } else {
      ops_server = new ops::Server(std::move(o));
      if (core::Error err = ops_server->Start()) {
        logs::Errorf("ops server start failed:%v", err);
      } else {
        logs::Infof("ops server serving on %s:%d", config::GetOpsAddr(), ops_server->Port());
      }
    }
  }

  // 13. The admin HTTP server on a task of its own; when it returns, the process stays up.
  admin::RunOptions run_options;
  if (metrics != nullptr) run_options.observer = metrics->Observer();
  std::thread([run_options] {
    if (core::Error err = admin::Run(config::GetPort(), {config::RunMode()}, run_options)) {
      logs::Errorf("server run failed:%v", err);
    }
  }).detach();
  // 14. Written at once, without waiting for the server to listen.
  StderrLine(text::Sprintf("server[%s] serving on port:%d", config::RunMode(), config::GetPort()));
  ops::NotifyReady(config::GetPort());

  // 15. Wait for the first signal.
  const int signo = WaitSignal();
  StderrLine(text::Sprintf("receive signal:%v, server stopping ...", SignalName(signo)));
  ops::NotifyStopping();

  // Dissolutions: none starts its card return from now on; those past it are waited for.
  models::StopDissolutions();

  // A second signal ends the process at once (the pool closed first).
  std::thread([] {
    (void)WaitSignal();
    models::WaitDissolutions();
    CloseAndEnd(0);
  }).detach();

  // The graceful stop: no new request; those begun are answered (a dissolution waiting its
  // second included), for at most the grace; then the producers send what they hold, for at
  // most the grace again.
  const std::chrono::milliseconds grace = config::GetShutdownGrace();
  if (ops_server != nullptr) ops_server->SetStopping();
  if (admin::Shutdown(grace)) {
    logs::Infof("server stopped: every request answered");
  } else {
    logs::Errorf("server stop: requests still running after the grace of %ds; ending anyway",
                 config::GetShutdownGrace().count());
  }
  const auto flush_end = std::chrono::steady_clock::now() + grace;
  auto left = [&flush_end] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        flush_end - std::chrono::steady_clock::now()));
  };
  if (core::Error err = ali::Flush(left())) logs::Errorf("alilog flush at stop:%v", err);
  if (core::Error err = kafka::Flush(left())) logs::Errorf("kafka flush at stop:%v", err);

  // 16. Close the MySQL pool (dbx.Close), then end.
  models::WaitDissolutions();
  CloseAndEnd(0);
}
