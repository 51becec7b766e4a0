// The tree's one libcurl setup: the global initialisation (once per process), the rule for
// proxies, and a bounded GET or HEAD on an owned handle.
//
//   core::HttpFetcher fetcher;
//   core::HttpRequest request;
//   request.url = "http://files:8000/dict/badwords.txt";
//   request.keep_headers = {"Content-MD5"};
//   core::Result<core::HttpReply> reply = fetcher.Fetch(request);
//   if (!reply) ...;                              // transport failure, time-out, bound, Cancel
//   reply->status; reply->Header("Content-MD5"); reply->body;
//
// A Fetch fails only when no complete answer arrived; the status is the caller's to judge.
// Failures: `Method "url": <libcurl's reason>`, or one of the identities below, which callers
// word themselves.
//
// Threads: one Fetch at a time per fetcher (a second waits); Cancel may run on any thread and
// ends the Fetch in progress and every later one at once. Lifetime: no Fetch may be running
// when the fetcher is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace core {

// Initialises libcurl for the process; any number of calls, from any thread.
void CurlGlobalInit();

// The no-proxy list every transfer uses: proxies from the environment apply, except to
// loopback addresses ($no_proxy or $NO_PROXY, then "127.0.0.1,localhost,::1").
const std::string& CurlNoProxy();

struct HttpRequest {
  enum class Method { kGet, kHead };
  std::string url;
  Method method = Method::kGet;
  std::chrono::milliseconds timeout{30000};      // the whole exchange, connection included
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
  std::size_t max_body = std::size_t{16} << 20;  // a larger body fails with kBodyTooLarge
  bool follow_redirects = false;                 // at most 10, to http or https
  bool allow_https = false;                      // otherwise plain http only
  std::vector<std::string> keep_headers;         // names (any case) kept from the final answer
};

struct HttpReply {
  long status = 0;  // of the final answer
  // The kept headers of the final answer, the first value of each, blanks trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for HEAD

  // A kept header's value, by name in any case; nullopt when the answer had none.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpFetcher {
 public:
  static const Error kBodyTooLarge;  // the body passed HttpRequest::max_body
  static const Error kCancelled;     // "request cancelled"

  HttpFetcher();
  ~HttpFetcher();
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  Result<HttpReply> Fetch(const HttpRequest& request);
  void Cancel();

  // Whether the last Fetch received its final answer's header (so a failure after it was one
  // of reading the body).
  bool Answered() const { return answered_.load(); }

 private:
  std::mutex call_mu_;  // one Fetch at a time
  void* multi_;         // CURLM*, driving...
  void* easy_;          // CURL*, reset before each Fetch
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> answered_{false};
};

}  // namespace core
