// The remote configuration client's parts below Client: the HTTP requester and the long
// poller. Used by client.cpp and by the tests; not part of the service's interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agollo/agollo.h"
#include "core/error.h"
#include "core/http_fetch.h"

namespace agollo {

// The first IPv4 address of the host's interfaces that is not a loopback address, dotted;
// empty when there is none.
std::string LocalIP();

struct Response {
  long status = 0;
  std::string body;
};

// Plain HTTP GET with one time limit per request (connection included) and a bounded body.
// Get may run on one thread while Cancel runs on another; after Cancel every Get (the one in
// progress included) fails at once.
class Requester {
 public:
  static constexpr std::size_t kMaxBody = 16 << 20;

  explicit Requester(std::chrono::milliseconds timeout);
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  core::Result<Response> Get(const std::string& url);
  void Cancel();

 private:
  const std::chrono::milliseconds timeout_;
  core::HttpFetcher fetcher_;
};

// The long poller: keeps the notification ids of the configured namespaces (starting at -1),
// polls the service and calls `handler` for each namespace it reports changed. Its thread
// (Start) polls one interval after the previous poll ended, until Stop.
class LongPoller {
 public:
  using Handler = std::function<core::Error(const std::string& ns)>;
  static constexpr std::chrono::milliseconds kPollTimeout{90000};

  LongPoller(Conf conf, Handler handler,
             std::chrono::milliseconds interval = std::chrono::milliseconds(2000));
  ~LongPoller();  // Stop
  LongPoller(const LongPoller&) = delete;
  LongPoller& operator=(const LongPoller&) = delete;

  // One poll and the handler calls it leads to; the last handler error, if any.
  core::Error PumpUpdates();
  void Start();
  void Stop();  // idempotent; cancels a poll in progress

  std::map<std::string, int64_t> Notifications();

 private:
  core::Result<std::vector<std::pair<std::string, int64_t>>> Poll();

  const Conf conf_;
  const Handler handler_;
  const std::chrono::milliseconds interval_;
  Requester requester_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int64_t> notifications_;  // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::thread thread_;
};

}  // namespace agollo
