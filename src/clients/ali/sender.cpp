#include "clients/ali/sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "clients/ali/retry.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/http_fetch.h"
#include "core/text.h"

namespace ali {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kMaxResponseBody = 64 << 10;

std::size_t OnData(char* p, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  body->append(p, std::min(len, kMaxResponseBody - std::min(kMaxResponseBody, body->size())));
  return len;
}

// "status 500 InternalServerError: text" from an error answer's JSON body (when it has one).
std::string StatusText(long status, const std::string& body) {
  std::string out = "status " + std::to_string(status);
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("errorCode"); it != j.end() && it->is_string()) {
      out += " " + it->get<std::string>();
    }
    if (auto it = j.find("errorMessage"); it != j.end() && it->is_string()) {
      out += ": " + it->get<std::string>();
    }
  }
  return out;
}

// One PutLogs attempt in flight.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::unique_ptr<Batch> batch;
  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {};
};

}  // namespace

struct Sender::Impl {
  Impl(const std::string& endpoint, const Credentials& credentials, const ProducerOptions& options,
       OpenBatches& open, Buffer& buffer, Counters& counters)
      : endpoint(endpoint),
        credentials(credentials),
        opt(options),
        open(open),
        buffer(buffer),
        counters(counters) {
    core::CurlGlobalInit();
  }

  const std::string& endpoint;
  const Credentials& credentials;
  const ProducerOptions& opt;
  OpenBatches& open;
  Buffer& buffer;
  Counters& counters;

  // --- Shared between the callers, the workers and the sender thread (mu).
  std::mutex mu;
  std::condition_variable work_cv;            // sealed has work, or the workers stop
  std::deque<std::unique_ptr<Batch>> sealed;  // waiting to be encoded and compressed
  int preparing = 0;                          // batches the workers hold
  bool workers_stop = false;
  std::deque<std::unique_ptr<Batch>> ready;  // prepared, waiting for a sender slot
  Batches backoff;                           // failed, waiting for their next try
  bool stop_now = false;
  std::vector<std::thread> workers;  // started by Start, joined by the sender thread as it ends

  // Wakes the sender from its poll. wake_mu keeps the multi handle alive while it is used
  // here (the sender frees it under the same lock).
  std::atomic<CURLM*> multi{nullptr};
  std::mutex wake_mu;
  std::unique_ptr<core::ClockListener> clock_listener;  // a moved test clock wakes the sender

  // --- The sender thread's own.
  std::vector<std::unique_ptr<Transfer>> transfers;  // in flight
  std::vector<CURL*> idle_easies;                    // kept for reuse (settings, connections)
  SteadyTime last_retry_line{};

  void Wake() {
    std::lock_guard lock(wake_mu);
    if (CURLM* m = multi.load(std::memory_order_acquire)) curl_multi_wakeup(m);
  }

  void Enqueue(Batches& batches) {
    if (batches.empty()) return;
    std::lock_guard lock(mu);
    for (auto& b : batches) sealed.push_back(std::move(b));
    batches.clear();
    work_cv.notify_all();
  }

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock, [&] { return workers_stop || !sealed.empty(); });
      if (workers_stop) return;
      std::unique_ptr<Batch> b = std::move(sealed.front());
      sealed.pop_front();
      preparing++;
      lock.unlock();
      Prepare(*b);
      lock.lock();
      preparing--;
      ready.push_back(std::move(b));
      lock.unlock();
      Wake();
      lock.lock();
    }
  }

  void Drop(const Batch& b, const std::string& why) {
    counters.batches_dropped.fetch_add(1, std::memory_order_relaxed);
    counters.logs_dropped.fetch_add(b.count, std::memory_order_relaxed);
    core::ConsoleLine(stderr,
                      text::Sprintf("alilog PutLogs %s/%s: %d logs dropped after %d "
                                    "attempts: %s",
                                    b.route.project, b.route.logstore, b.count, b.attempts, why));
    buffer.Release(b.charged);
  }

  CURL* TakeEasy() {
    if (idle_easies.empty()) return curl_easy_init();
    CURL* e = idle_easies.back();
    idle_easies.pop_back();
    return e;
  }

  void SetOptions(Transfer& t, const Request& req) {
    for (const auto& [name, value] : req.headers) {
      t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    }
    t.headers = curl_slist_append(t.headers, "Expect:");  // no 100-continue round trip
    t.headers = curl_slist_append(t.headers, "Accept:");
    CURL* e = t.easy;
    const std::string& body = t.batch->body;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOPROXY, core::CurlNoProxy().c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.request_timeout.count()));
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t.response);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  }

  void StartTransfer(std::unique_ptr<Batch> batch) {
    if (batch->body.empty()) Prepare(*batch);
    const Request req = BuildRequest(
        {batch->route.project, endpoint, batch->route.logstore, batch->route.shard_hash},
        batch->body, batch->raw_size, "lz4", credentials, core::Now(), batch->md5);
    auto t = std::make_unique<Transfer>();
    t->easy = TakeEasy();
    if (t->easy == nullptr) {
      batch->attempts++;
      Failed(std::move(batch), false, 0, "curl_easy_init failed");
      return;
    }
    t->batch = std::move(batch);
    SetOptions(*t, req);
    if (curl_multi_add_handle(multi.load(std::memory_order_relaxed), t->easy) != CURLM_OK) {
      auto b = std::move(t->batch);
      FinishEasy(*t);
      b->attempts++;
      Failed(std::move(b), false, 0, "curl_multi_add_handle failed");
      return;
    }
    transfers.push_back(std::move(t));
  }

  void FinishEasy(Transfer& t) {
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, nullptr);
    idle_easies.push_back(t.easy);
    t.easy = nullptr;
  }

  void Completed(Transfer* t, CURLcode result) {
    curl_multi_remove_handle(multi.load(std::memory_order_relaxed), t->easy);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    long header_bytes = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &header_bytes);
    curl_off_t body_bytes = 0;
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
    counters.requests.fetch_add(1, std::memory_order_relaxed);
    counters.bytes_sent.fetch_add(
        static_cast<uint64_t>(header_bytes) + static_cast<uint64_t>(body_bytes),
        std::memory_order_relaxed);
    std::unique_ptr<Batch> b = std::move(t->batch);
    b->attempts++;
    std::string why;
    if (result != CURLE_OK) {
      why = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(result);
    } else if (status != 200) {
      why = StatusText(status, t->response);
    }
    FinishEasy(*t);
    std::erase_if(transfers, [t](const auto& p) { return p.get() == t; });
    if (why.empty()) {
      counters.batches_sent.fetch_add(1, std::memory_order_relaxed);
      counters.logs_sent.fetch_add(b->count, std::memory_order_relaxed);
      buffer.Release(b->charged);
      return;
    }
    Failed(std::move(b), result == CURLE_OK, status, why);
  }

  // An attempt failed: back off and try again, or drop.
  void Failed(std::unique_ptr<Batch> b, bool answered, long status, const std::string& why) {
    counters.failed_attempts.fetch_add(1, std::memory_order_relaxed);
    if (!Retried(b->attempts, answered, status, opt)) {
      Drop(*b, why);
      return;
    }
    const milliseconds wait = RetryDelay(b->attempts, opt);
    const SteadyTime now = core::SteadyNow();
    if (now - last_retry_line >= std::chrono::seconds(1)) {
      last_retry_line = now;
      core::ConsoleLine(stderr, text::Sprintf("alilog PutLogs %s/%s: attempt %d failed: %s; "
                                              "retrying in %dms",
                                              b->route.project, b->route.logstore, b->attempts, why,
                                              wait.count()));
    }
    b->next_try = now + wait;
    std::lock_guard lock(mu);
    backoff.push_back(std::move(b));
  }

  // Under mu: batches whose back-off has passed become ready; ready ones fill the free slots
  // into `to_send`. Lowers `deadline` to the next back-off's end. True when nothing is held
  // past the open batches.
  bool Schedule(SteadyTime& deadline, Batches& to_send) {
    const SteadyTime now = core::SteadyNow();
    for (auto it = backoff.begin(); it != backoff.end();) {
      if ((*it)->next_try <= now) {
        ready.push_front(std::move(*it));
        it = backoff.erase(it);
      } else {
        deadline = std::min(deadline, (*it)->next_try);
        ++it;
      }
    }
    const auto slots = static_cast<std::size_t>(opt.max_io_workers);
    while (!ready.empty() && transfers.size() + to_send.size() < slots) {
      to_send.push_back(std::move(ready.front()));
      ready.pop_front();
    }
    return to_send.empty() && transfers.empty() && sealed.empty() && preparing == 0 &&
           ready.empty() && backoff.empty();
  }

  // Runs libcurl's transfers; true when one completed (a slot freed or a back-off set).
  bool Perform() {
    CURLM* m = multi.load(std::memory_order_relaxed);
    int running = 0;
    curl_multi_perform(m, &running);
    int queued = 0;
    bool completed = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      Completed(t, msg->data.result);
      completed = true;
    }
    return completed;
  }

  // Waits for sockets, a wake-up or `deadline` (at most a second).
  void Poll(SteadyTime deadline) {
    const auto wait = std::chrono::duration_cast<milliseconds>(deadline - core::SteadyNow());
    const bool more_ready = [&] {
      std::lock_guard lock(mu);
      return !ready.empty() && transfers.size() < static_cast<std::size_t>(opt.max_io_workers);
    }();
    const int timeout_ms =
        more_ready ? 0 : static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 1000));
    curl_multi_poll(multi.load(std::memory_order_relaxed), nullptr, 0, timeout_ms, nullptr);
  }

  void Run() {
    for (;;) {
      SteadyTime deadline = core::SteadyNow() + std::chrono::seconds(1);
      // Read before the scan: once it is set, no log joins an open batch any more.
      const bool closed = open.closed();
      std::size_t still_open = 0;
      Batches aged = open.TakeAged(core::SteadyNow(), opt.linger, deadline, still_open);
      Batches to_send;
      {
        std::lock_guard lock(mu);
        for (auto& b : aged) sealed.push_back(std::move(b));
        if (!aged.empty()) work_cv.notify_all();
        if (stop_now) break;
        // Done once closed and nothing is held anywhere: the buffer also counts the batches a
        // Retire has taken from the open ones and not yet handed over.
        if (Schedule(deadline, to_send) && closed && still_open == 0 && buffer.used() == 0) break;
      }
      for (auto& b : to_send) StartTransfer(std::move(b));
      if (Perform()) continue;  // recompute the deadlines before waiting
      Poll(deadline);
    }
    Shutdown();
  }

  // The sender ends: the workers end, then what is still held is dropped.
  void Shutdown() {
    {
      std::lock_guard lock(mu);
      workers_stop = true;
      work_cv.notify_all();
    }
    for (auto& w : workers) w.join();
    workers.clear();
    CURLM* m = multi.load(std::memory_order_relaxed);
    for (auto& t : transfers) {
      curl_multi_remove_handle(m, t->easy);
      t->batch->attempts++;
      Drop(*t->batch, "the producer was closed");
      FinishEasy(*t);
    }
    transfers.clear();
    Batches left = open.TakeAll();
    {
      std::lock_guard lock(mu);
      for (auto& b : sealed) left.push_back(std::move(b));
      for (auto& b : ready) left.push_back(std::move(b));
      for (auto& b : backoff) left.push_back(std::move(b));
      sealed.clear();
      ready.clear();
      backoff.clear();
    }
    for (auto& b : left) Drop(*b, "the producer was closed");
    // The handles and the connections they keep go with the thread.
    std::lock_guard lock(wake_mu);
    for (CURL* e : idle_easies) curl_easy_cleanup(e);
    idle_easies.clear();
    curl_multi_cleanup(multi.exchange(nullptr));
  }
};

Sender::Sender(const std::string& endpoint, const Credentials& credentials,
               const ProducerOptions& options, OpenBatches& open, Buffer& buffer,
               Counters& counters)
    : impl_(std::make_unique<Impl>(endpoint, credentials, options, open, buffer, counters)) {}

Sender::~Sender() { Stop(); }

core::Error Sender::Start() {
  Impl& s = *impl_;
  CURLM* m = curl_multi_init();
  if (m == nullptr) return core::Error::New("curl_multi_init failed");
  // Every connection of a full set of senders stays in the cache for reuse.
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(s.opt.max_io_workers));
  s.multi.store(m, std::memory_order_release);
  s.clock_listener = std::make_unique<core::ClockListener>([&s] { s.Wake(); });
  for (int i = 0; i < std::max(1, s.opt.prepare_threads); ++i) {
    s.workers.emplace_back([&s] { s.Work(); });
  }
  thread_ = std::thread([&s] { s.Run(); });
  return {};
}

void Sender::Enqueue(Batches& batches) { impl_->Enqueue(batches); }

void Sender::Wake() { impl_->Wake(); }

void Sender::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop_now = true;
  }
  impl_->Wake();
  thread_.join();
  impl_->clock_listener.reset();
}

}  // namespace ali
