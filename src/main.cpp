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
#include "core/ascii.h"
#include "core/clock.h"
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
// components (configuration poller, log writer, clients) end with it, unstopped. Lines still
// queued for the log file are written first, so a failure's line is not lost.
[[noreturn]] void End(int status) { logs::FlushAndExit(status); }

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

// Not a signal number: wakes the second-signal watcher so that it ends.
constexpr unsigned char kWake = 0xff;

bool RegisterSignalQueue() {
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

// ---- The start-up steps, in their order.

void PrintBanner() {
  std::printf("Version: %s\nBuildTime: %s\n\n", kVersion, kBuildTime);
  std::fflush(stdout);
}

// Loaded from the configuration service, watched, dumped; every section start-up reads is there.
void LoadConfiguration() {
  config::Init();
  if (std::vector<std::string> missing = config::MissingSections(); !missing.empty()) {
    StderrLine("server start failed: the configuration has no section " +
               core::Join(missing, ", "));
    End(1);
  }
}

void StartLog() {
  const config::EntityLog log = config::GetLog();
  logs::Init(log.Dir, log.File, log.Level, log.SaveFile);
}

// A failed start exits non-zero, so a supervisor sees it as one. From here on every way out
// closes the MySQL pool first (CloseAndEnd).
void OpenMysql() {
  const config::EntityMysql mysql = config::GetMysql();
  if (core::Error err =
          dbx::ConnMySQL(mysql.Host, mysql.DBName, mysql.User, mysql.Password,
                         mysql.MaxIdleConnection, mysql.MaxConnection, mysql.IOTimeout)) {
    logs::Errorf("server start failed when mysql init:%v", err);
    End(1);
  }
}

void StartRedis() {
  if (core::Error err = InitRedis(config::GetRedis())) {
    logs::Errorf("server start failed when redis init:%v", err);
    CloseAndEnd(1);
  }
  // A change of the redis section connects Redis again (under the configuration's write lock).
  config::OnRedisChange(InitRedis);
}

// From the file server named by dict_host; without it the service runs with no dictionary (no
// name is refused for its words).
void StartDictionary() {
  const std::string host = config::GetDictHost();
  if (host.empty()) {
    logs::Info("dict_host is empty: the sensitive-word dictionary is not started");
    return;
  }
  badwords::Config dict;
  dict.SetDictURL(DictURL(host))
      .SetCheckInterval(600)
      .SetLogger(std::make_shared<badwords::DefaultLogger>());
  if (core::Error err = badwords::Init(std::move(dict))) {
    logs::Errorf("sensitive-word dictionary start failed:%v", err);
  }
}

// The substitution table both ends share, then propsrv.Conn, which logs its own failure (the
// service starts either way; the client keeps reconnecting).
void ConnectPropServer() {
  const config::EntityPropServer ps = config::GetPropServer();
  if (core::Error err = prop::SetSendTable(ps.SendTable)) {
    StderrLine("server start failed: propServer.send_table: " + err.Text());
    CloseAndEnd(1);
  }
  propsrv::Conn(ps.Addr, ps.Port, ps.TimeOut);
}

// One process-wide instance; start-up ends when it cannot be reached.
void StartVesk() {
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

// The signal queue for SIGTERM and SIGINT.
void RegisterSignals() {
  if (!RegisterSignalQueue()) {
    StderrLine("server start failed: cannot register for signals");
    CloseAndEnd(1);
  }
}

// The operations port (ops_port; none by default): health, readiness, metrics.
std::unique_ptr<ops::ServicePort> StartOperationsPort() {
  http::Router routes;
  admin::Register(routes);
  return ops::ServicePort::Start(config::GetOpsPort(), config::GetOpsAddr(), routes.Routes());
}

// The admin HTTP server on a thread of its own; when it returns, the process stays up. Stop
// joins the thread once the server has stopped.
class AdminServer {
 public:
  explicit AdminServer(ops::ServicePort* ops_port) {
    admin::RunOptions run_options;
    if (ops_port != nullptr) run_options.observer = ops_port->Observer();
    thread_ = std::thread([run_options] {
      if (core::Error err = admin::Run(config::GetPort(), {config::RunMode()}, run_options)) {
        logs::Errorf("server run failed:%v", err);
      }
    });
  }
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // The graceful stop (admin::Shutdown); false when requests were still running after `grace`
  // (the thread is then left to end with the process).
  bool Stop(std::chrono::milliseconds grace) {
    if (!admin::Shutdown(grace)) return false;
    thread_.join();
    return true;
  }

 private:
  std::thread thread_;
};

// Written at once, without waiting for the server to listen.
void PrintServing() {
  StderrLine(text::Sprintf("server[%s] serving on port:%d", config::RunMode(), config::GetPort()));
}

void WaitFirstSignal() {
  const int signo = WaitSignal();
  StderrLine(text::Sprintf("receive signal:%v, server stopping ...", SignalName(signo)));
}

// During the stop, a second signal ends the process at once: no dissolution starts its card
// return from then on, those past it are waited for, then the pool is closed. Stop ends the
// watch and joins its thread.
class SecondSignal {
 public:
  SecondSignal()
      : thread_([] {
          if (WaitSignal() == kWake) return;
          models::StopDissolutions();
          models::WaitDissolutions();
          CloseAndEnd(0);
        }) {}
  SecondSignal(const SecondSignal&) = delete;
  SecondSignal& operator=(const SecondSignal&) = delete;

  void Stop() {
    [[maybe_unused]] const ssize_t n = write(signal_pipe[1], &kWake, 1);
    thread_.join();
  }

 private:
  std::thread thread_;
};

// The graceful stop: not ready at once, so that a load balancer sends no more requests; serving
// on for shutdown_delay, while it notices; then no new request, and those begun are answered (a
// dissolution waiting its second included), for at most the grace; then the producers send what
// they hold, for at most the grace again.
void StopGracefully(ops::ServicePort* ops_port, AdminServer& admin_server) {
  const std::chrono::milliseconds grace = config::GetShutdownGrace();
  if (ops_port != nullptr) ops_port->SetStopping();
  if (const std::chrono::seconds delay = config::GetShutdownDelay(); delay.count() > 0) {
    logs::Infof("server stopping: not ready, serving %ds more before the drain", delay.count());
    std::this_thread::sleep_for(delay);
  }
  // Dissolutions: none starts its card return from now on; those past it are waited for.
  models::StopDissolutions();
  if (admin_server.Stop(grace)) {
    logs::Infof("server stopped: every request answered");
  } else {
    logs::Errorf("server stop: requests still running after the grace of %ds; ending anyway",
                 config::GetShutdownGrace().count());
  }
  const auto flush_end = core::SteadyNow() + grace;
  auto left = [&flush_end] {
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(flush_end - core::SteadyNow()));
  };
  if (core::Error err = ali::Flush(left())) logs::Errorf("alilog flush at stop:%v", err);
  if (core::Error err = kafka::Flush(left())) logs::Errorf("kafka flush at stop:%v", err);
}

}  // namespace

// Start-up in its fixed order, then the wait for a signal and the stop. Each step ends the
// process itself when it fails and must.
int main() {
  PrintBanner();
  LoadConfiguration();
  StartLog();
  OpenMysql();
  StartRedis();
  StartDictionary();
  ConnectPropServer();
  ali::StartProducer();  // the Log Service producer: nothing without an endpoint
  StartVesk();
  RegisterSignals();
  // In debug mode only, the API document server on port 8076, on threads of its own; it lives as
  // long as the process. A failure to listen is logged and the service goes on.
  const std::unique_ptr<docs::Browser> doc_server = docs::StartInDebug(config::RunMode());
  const std::unique_ptr<ops::ServicePort> ops_port = StartOperationsPort();
  AdminServer admin_server(ops_port.get());
  PrintServing();
  ops::NotifyReady(config::GetPort());  // the service manager: READY=1 once the port accepts
  WaitFirstSignal();
  ops::NotifyStopping();
  SecondSignal second_signal;
  StopGracefully(ops_port.get(), admin_server);
  models::WaitDissolutions();
  second_signal.Stop();
  CloseAndEnd(0);  // the MySQL pool closed (dbx.Close), then the end
}
