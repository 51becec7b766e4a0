// The operations port: GET /healthz (the process serves), /readyz (the peers the service needs
// are reachable, each named in the answer) and /metrics (the Prometheus text format), served by
// our own HTTP server on its own port, bound to 127.0.0.1 unless configured otherwise. It
// carries no secret and needs no signature: it serves nothing else.
//
//   ops::Metrics metrics(admin_router.Routes());
//   metrics.InstallPeerCallSink();                       // the clients' calls are counted
//   ops::Server server({.port = 9100, .checks = ops::ServiceChecks(), .metrics = &metrics});
//   core::Error err = server.Start();
//   ... admin options.observer = metrics.Observer();
//   server.SetStopping();                                // /readyz answers 503 from now on
//   server.Stop();
//
// Threads: Metrics is thread-safe (the observer runs on the admin server's threads); the
// readings and checks are called on the operations server's workers. Lifetime: Metrics must
// outlive the servers that observe into it and the sink it installed (the process, in the
// service).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/peer_calls.h"
#include "http/http.h"

namespace ops {

// The service's metrics: counters and histograms kept in a Prometheus registry, and readings
// (pool use, queue depths) taken at each scrape.
class Metrics {
 public:
  // `routes`: the admin router's routes as "METHOD path" (http::Router::Routes); each path is
  // its own label value, any other path counts under "other", so a client cannot grow the
  // label set.
  explicit Metrics(const std::vector<std::string>& routes);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered request: club_http_requests_total{route,status} and
  // club_http_request_duration_seconds{route}.
  void ObserveRequest(std::string_view path, unsigned status, std::chrono::nanoseconds took);
  // The admin server's observer (http::Options::observer), calling ObserveRequest.
  http::Observer Observer();

  // One call to a peer: club_peer_calls_total{peer,result} and
  // club_peer_call_duration_seconds{peer}.
  void ObservePeerCall(std::string_view peer, core::CallResult result,
                       std::chrono::nanoseconds took);
  // Makes this the process's peer-call sink (core::SetPeerCallSink); one Metrics at a time.
  void InstallPeerCallSink();

  // A figure read at each scrape: a gauge or a counter (a running total kept elsewhere), with
  // one value per label set.
  enum class Kind { kGauge, kCounter };
  struct Value {
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
  };
  void AddReading(std::string name, std::string help, Kind kind,
                  std::function<std::vector<Value>()> read);

  // Everything in the Prometheus text format (version 0.0.4).
  std::string Text() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One readiness check: the name it is reported under and the probe (no error: ready; the
// error's text says why not).
struct Check {
  std::string name;
  std::function<core::Error()> probe;
  // A probe that has not answered by then is reported "timeout"; 0: Options::check_timeout.
  std::chrono::milliseconds timeout{0};
};

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port (tests)
  std::vector<Check> checks;
  Metrics* metrics = nullptr;  // required; must outlive the server
  // A check that has not answered by then is reported "timeout" (it goes on running on its
  // thread, and the next /readyz does not start another run of it until it ends).
  std::chrono::milliseconds check_timeout{3000};
};

// The operations HTTP server. Start/Stop from one owning thread; SetStopping from any. Each check
// runs on a thread of its own, joined before its next run and by Stop (which waits for a probe
// still running).
//
// GET /healthz: 200 "ok". GET /readyz: the checks run at once, in parallel; 200 when all pass,
// 503 otherwise, with {"ready":bool,"checks":{"<name>":"ok" or the error, ...}}; once
// SetStopping was called, 503 {"ready":false,"stopping":true} without running them. GET
// /metrics: the metrics' text. Anything else: 404.
class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  core::Error Start();
  void Stop();
  uint16_t Port() const;
  // The service is stopping: /readyz reports it, so a load balancer sends no more requests.
  void SetStopping();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The service's readiness checks: "mysql" (a ping through the pool), "redis" (a PING), "vesk"
// (a lookup answered by the user/account service within a second) and "prop" (the prop server
// client is connected and has had a heartbeat answer within its heartbeat period plus half of
// it, at least a second more). A failed check's text says why.
std::vector<Check> ServiceChecks();

// The operations port as the service runs it: the metrics of the admin `routes` (with the
// peer-call sink and the service's readings) and the server with the service's checks on
// address:port. A port that cannot be opened is logged and the service runs without it; the
// metrics still observe. Lifetime: the process's (the sink and the observer refer to it).
class ServicePort {
 public:
  // Port 0: no operations port (null).
  static std::unique_ptr<ServicePort> Start(int64_t port, const std::string& address,
                                            const std::vector<std::string>& routes);
  ServicePort(const ServicePort&) = delete;
  ServicePort& operator=(const ServicePort&) = delete;

  // The admin server's observer.
  http::Observer Observer() { return metrics_.Observer(); }
  // /readyz answers 503 from now on.
  void SetStopping();

 private:
  explicit ServicePort(const std::vector<std::string>& routes) : metrics_(routes) {}
  Metrics metrics_;
  std::unique_ptr<Server> server_;  // null when it did not start
};

// The service's readings: the MySQL pool (connections open, idle and in use, callers waiting,
// waits so far), the Redis pool, the user/account service's calls in progress, the Kafka
// producer (queue depth, messages, delivery failures) and the log service producer (bytes
// buffered, logs sent and dropped, failed sends).
void AddServiceReadings(Metrics& metrics);

}  // namespace ops
