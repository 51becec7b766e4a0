// The operations HTTP server: its router, the three routes and the bounded readiness checks.
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/clock.h"
#include "ops/ops.h"

namespace ops {

namespace {

// One check's last run and the thread that runs it, so that a probe that hangs past the time-out
// holds one thread, not one per /readyz. The thread is joined before the next run starts and
// when the server stops.
struct Run {
  std::mutex mu;
  std::condition_variable cv;
  bool done = true;    // mu
  core::Error err;     // mu
  std::thread thread;  // check_mu (started and joined under it)
};

}  // namespace

struct Server::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    for (std::size_t i = 0; i < options.checks.size(); ++i) runs.push_back(std::make_unique<Run>());
  }

  void Ready(http::Context& c);
  // Waits for the checks still running (a probe that hangs holds this up) and joins them.
  void JoinChecks();
  std::chrono::milliseconds TimeoutOf(const Check& check) const {
    return check.timeout.count() > 0 ? check.timeout : options.check_timeout;
  }

  Options options;
  std::vector<std::unique_ptr<Run>> runs;  // one per check
  std::mutex check_mu;                     // one /readyz runs the checks at a time
  std::atomic<bool> stopping{false};
  http::Router router;
  std::unique_ptr<http::Server> server;
};

void Server::Impl::Ready(http::Context& c) {
  nlohmann::ordered_json answer;
  if (stopping.load()) {
    answer["ready"] = false;
    answer["stopping"] = true;
    c.Write(core::Answer{503, core::kJsonContentType, answer.dump()});
    return;
  }
  std::lock_guard lock(check_mu);
  const auto start = core::SteadyNow();
  // Start every check that is not still running from an earlier call, then collect.
  std::vector<bool> started(runs.size(), false);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& run = *runs[i];
    {
      std::lock_guard run_lock(run.mu);
      if (!run.done) continue;
      run.done = false;
    }
    if (run.thread.joinable()) run.thread.join();  // it has ended
    started[i] = true;
    run.thread = std::thread([&run, probe = options.checks[i].probe] {
      core::Error err = probe();
      std::lock_guard run_lock(run.mu);
      run.err = std::move(err);
      run.done = true;
      run.cv.notify_all();
    });
  }
  bool ready = true;
  nlohmann::ordered_json checks = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& run = *runs[i];
    std::unique_lock run_lock(run.mu);
    std::string result;
    if (!started[i]) {
      result = "timeout: the previous check has not ended";
    } else if (!core::WaitUntil(run.cv, run_lock, start + TimeoutOf(options.checks[i]),
                                [&] { return run.done; })) {
      result = "timeout";
    } else {
      result = run.err ? run.err.Text() : "ok";
    }
    if (result != "ok") ready = false;
    checks[options.checks[i].name] = result;
  }
  answer["ready"] = ready;
  answer["checks"] = std::move(checks);
  c.Write(core::Answer{ready ? 200u : 503u, core::kJsonContentType, answer.dump()});
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  s.router.GET("/healthz", [](http::Context& c) {
    c.Write(core::Answer{200, "text/plain; charset=utf-8", "ok\n"});
  });
  s.router.GET("/readyz", [&s](http::Context& c) { s.Ready(c); });
  s.router.GET("/metrics", [&s](http::Context& c) {
    c.Write(
        core::Answer{200, "text/plain; version=0.0.4; charset=utf-8", s.options.metrics->Text()});
  });
  http::Options o;
  o.address = s.options.address;
  o.port = s.options.port;
  o.io_threads = 1;
  o.min_workers = 1;
  o.max_workers = 8;  // a scraper and a prober or two
  o.max_connections = 64;
  o.max_body = 4096;
  s.server = std::make_unique<http::Server>(o, s.router);
}

void Server::Impl::JoinChecks() {
  std::lock_guard lock(check_mu);
  for (auto& run : runs) {
    if (run->thread.joinable()) run->thread.join();
  }
}

Server::~Server() { Stop(); }

core::Error Server::Start() { return impl_->server->Start(); }

void Server::Stop() {
  impl_->server->Stop();
  impl_->JoinChecks();
}

uint16_t Server::Port() const { return impl_->server->Port(); }

void Server::SetStopping() { impl_->stopping.store(true); }

}  // namespace ops
