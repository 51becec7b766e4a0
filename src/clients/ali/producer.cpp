#include "clients/ali/producer.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/console.h"
#include "core/text.h"

namespace ali {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::once_flag curl_once;
constexpr std::size_t kMaxResponseBody = 64 << 10;

// A batch: the encoded logs of one route, then (once sealed) its compressed body.
// A route's texts, owned by its batch.
struct RouteCopy {
  explicit RouteCopy(const Route& r)
      : project(r.project),
        logstore(r.logstore),
        topic(r.topic),
        source(r.source),
        shard_hash(r.shard_hash) {}
  std::string project, logstore, topic, source, shard_hash;
};

struct Batch {
  explicit Batch(const Route& r) : route(r) {}
  RouteCopy route;  // shard hash already adjusted
  std::string logs;
  std::size_t count = 0;
  std::size_t charged = 0;  // bytes counted against the buffer
  Clock::time_point created;
  std::string body;  // lz4 block; empty until prepared
  std::string md5;   // of the body
  std::size_t raw_size = 0;
  int attempts = 0;
  Clock::time_point next_try;
};

// The grouping key of a route, written into `key` (reused by the caller's thread).
void BatchKey(const Route& r, std::string& key) {
  key.clear();
  key.reserve(r.project.size() + r.logstore.size() + r.topic.size() + r.source.size() +
              r.shard_hash.size() + 4);
  key.append(r.project) += '\0';
  key.append(r.logstore) += '\0';
  key.append(r.topic) += '\0';
  key.append(r.source) += '\0';
  key.append(r.shard_hash);
}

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

}  // namespace

const core::Error& Producer::ErrClosed() {
  static const core::Error err = core::Error::New("the log producer is closed");
  return err;
}

struct Producer::Impl {
  Impl(std::string endpoint, Credentials credentials, ProducerOptions options)
      : endpoint(std::move(endpoint)),
        credentials(std::move(credentials)),
        opt(std::move(options)) {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
        no_proxy = std::string(v) + ",";
        break;
      }
    }
    no_proxy += "127.0.0.1,localhost,::1";
  }

  const std::string endpoint;
  const Credentials credentials;
  const ProducerOptions opt;
  std::string no_proxy;

  // --- Open batches, spread over shards by calling thread so that concurrent callers rarely
  // meet on one lock. A route may then have one open batch per shard.
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::unique_ptr<Batch>> open;
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards;

  // --- The buffer: bytes held, reserved without a lock while there is room.
  std::atomic<std::size_t> used{0};
  std::atomic<int> room_waiters{0};
  std::atomic<bool> retired{false};

  // --- Shared with the sender (mu); room_cv and idle_cv wait under mu.
  std::mutex mu;
  std::condition_variable room_cv;            // used shrank (or the producer retired)
  std::condition_variable idle_cv;            // used reached 0
  std::condition_variable work_cv;            // sealed has work, or the workers stop
  std::deque<std::unique_ptr<Batch>> sealed;  // waiting to be encoded and compressed
  int preparing = 0;                          // batches the workers hold
  bool workers_stop = false;
  std::deque<std::unique_ptr<Batch>> ready;     // prepared, waiting for a sender slot
  std::vector<std::unique_ptr<Batch>> backoff;  // failed, waiting for their next try
  bool stop_now = false;
  // The workers that encode and compress sealed batches, off the callers' threads and off the
  // sender's; started by Start, stopped and joined by the sender thread as it ends.
  std::vector<std::thread> workers;

  std::atomic<CURLM*> multi{nullptr};
  std::thread sender;
  std::once_flag close_once;

  // --- Statistics.
  std::atomic<uint64_t> requests{0}, failed_attempts{0}, batches_sent{0}, logs_sent{0},
      batches_dropped{0}, logs_dropped{0}, bytes_sent{0};

  // --- The sender thread's own.
  struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::unique_ptr<Batch> batch;
    std::string response;
    char errbuf[CURL_ERROR_SIZE] = {};
  };
  std::vector<std::unique_ptr<Transfer>> transfers;  // in flight
  std::vector<CURL*> idle_easies;                    // kept for reuse (settings, connections)
  Clock::time_point last_retry_line{};

  // Wakes the sender from its poll. wake_mu keeps the multi handle alive while it is used
  // here (Close frees it under the same lock).
  std::mutex wake_mu;
  void Wake() {
    std::lock_guard lock(wake_mu);
    if (CURLM* m = multi.load(std::memory_order_acquire)) curl_multi_wakeup(m);
  }

  static std::size_t ThreadSlot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
    return slot % kShards;
  }

  bool TryReserve(std::size_t n) {
    std::size_t cur = used.load(std::memory_order_relaxed);
    while (cur + n <= opt.total_size_bytes) {
      if (used.compare_exchange_weak(cur, cur + n)) return true;
    }
    return false;
  }

  // Bytes leave the buffer: a batch finished (sent or dropped), or a refused log.
  void Unreserve(std::size_t n) {
    const std::size_t left = used.fetch_sub(n) - n;
    if (left == 0 || room_waiters.load() > 0) {
      std::lock_guard lock(mu);
      room_cv.notify_all();
      if (left == 0) idle_cv.notify_all();
    }
  }
  void Release(const Batch& b) { Unreserve(b.charged); }

  // Hands sealed batches to the workers.
  void Enqueue(std::vector<std::unique_ptr<Batch>>& batches) {
    if (batches.empty()) return;
    std::lock_guard lock(mu);
    for (auto& b : batches) sealed.push_back(std::move(b));
    batches.clear();
    work_cv.notify_all();
  }

  // Seals every open batch.
  void SealAll() {
    std::vector<std::unique_ptr<Batch>> batches;
    for (Shard& sh : shards) {
      std::lock_guard lock(sh.mu);
      for (auto& [key, batch] : sh.open) batches.push_back(std::move(batch));
      sh.open.clear();
    }
    Enqueue(batches);
  }

  // The LogGroup, its lz4 block and the block's digest, made once per batch.
  static void Prepare(Batch& b) {
    const std::string raw = EncodeLogGroup(b.logs, b.route.topic, b.route.source, {});
    b.raw_size = raw.size();
    b.body = Lz4Compress(raw);
    b.md5 = Md5HexUpper(b.body);
    std::string().swap(b.logs);  // the body holds them now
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
    batches_dropped.fetch_add(1, std::memory_order_relaxed);
    logs_dropped.fetch_add(b.count, std::memory_order_relaxed);
    core::ConsoleLine(stderr,
                      text::Sprintf("alilog PutLogs %s/%s: %d logs dropped after %d "
                                    "attempts: %s",
                                    b.route.project, b.route.logstore, b.count, b.attempts, why));
    Release(b);
  }

  void StartTransfer(std::unique_ptr<Batch> batch) {
    if (batch->body.empty()) Prepare(*batch);
    const Request req = BuildRequest(
        {batch->route.project, endpoint, batch->route.logstore, batch->route.shard_hash},
        batch->body, batch->raw_size, "lz4", credentials, core::Now(), batch->md5);

    auto t = std::make_unique<Transfer>();
    if (!idle_easies.empty()) {
      t->easy = idle_easies.back();
      idle_easies.pop_back();
    } else {
      t->easy = curl_easy_init();
    }
    if (t->easy == nullptr) {
      batch->attempts++;
      Failed(std::move(batch), false, 0, "curl_easy_init failed");
      return;
    }
    for (const auto& [name, value] : req.headers) {
      t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
    }
    t->headers = curl_slist_append(t->headers, "Expect:");  // no 100-continue round trip
    t->headers = curl_slist_append(t->headers, "Accept:");
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.request_timeout.count()));
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, batch->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(batch->body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t->response);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    t->batch = std::move(batch);
    CURLM* m = multi.load(std::memory_order_relaxed);
    if (curl_multi_add_handle(m, e) != CURLM_OK) {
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
    CURLM* m = multi.load(std::memory_order_relaxed);
    curl_multi_remove_handle(m, t->easy);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    long header_bytes = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &header_bytes);
    curl_off_t body_bytes = 0;
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
    requests.fetch_add(1, std::memory_order_relaxed);
    bytes_sent.fetch_add(static_cast<uint64_t>(header_bytes) + static_cast<uint64_t>(body_bytes),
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
      batches_sent.fetch_add(1, std::memory_order_relaxed);
      logs_sent.fetch_add(b->count, std::memory_order_relaxed);
      Release(*b);
      return;
    }
    Failed(std::move(b), result == CURLE_OK, status, why);
  }

  // An attempt failed: back off and try again, or drop.
  void Failed(std::unique_ptr<Batch> b, bool answered, long status, const std::string& why) {
    failed_attempts.fetch_add(1, std::memory_order_relaxed);
    const bool final_status =
        answered && std::find(opt.no_retry_status.begin(), opt.no_retry_status.end(), status) !=
                        opt.no_retry_status.end();
    if (final_status || b->attempts > opt.retries) {
      Drop(*b, why);
      return;
    }
    milliseconds wait = opt.base_retry_backoff;
    for (int i = 1; i < b->attempts && wait < opt.max_retry_backoff; ++i) wait *= 2;
    wait = std::min(wait, opt.max_retry_backoff);
    const Clock::time_point now = Clock::now();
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

  void Run() {
    CURLM* m = multi.load(std::memory_order_relaxed);
    for (;;) {
      std::vector<std::unique_ptr<Batch>> to_send;
      Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
      // Read before the scan: once it is set, no log joins an open batch any more.
      const bool is_retired = retired.load();
      std::vector<std::unique_ptr<Batch>> aged;
      std::size_t still_open = 0;
      const Clock::time_point scan_time = Clock::now();
      for (Shard& sh : shards) {
        std::lock_guard lock(sh.mu);
        for (auto it = sh.open.begin(); it != sh.open.end();) {
          if (is_retired || scan_time - it->second->created >= opt.linger) {
            aged.push_back(std::move(it->second));
            it = sh.open.erase(it);
          } else {
            deadline = std::min(deadline, it->second->created + opt.linger);
            ++still_open;
            ++it;
          }
        }
      }
      {
        std::lock_guard lock(mu);
        for (auto& b : aged) sealed.push_back(std::move(b));
        if (!aged.empty()) work_cv.notify_all();
        if (stop_now) break;
        const Clock::time_point now = Clock::now();
        for (auto it = backoff.begin(); it != backoff.end();) {
          if ((*it)->next_try <= now) {
            ready.push_front(std::move(*it));
            it = backoff.erase(it);
          } else {
            deadline = std::min(deadline, (*it)->next_try);
            ++it;
          }
        }
        while (!ready.empty() &&
               transfers.size() + to_send.size() < static_cast<std::size_t>(opt.max_io_workers)) {
          to_send.push_back(std::move(ready.front()));
          ready.pop_front();
        }
        if (is_retired && to_send.empty() && transfers.empty() && still_open == 0 &&
            sealed.empty() && preparing == 0 && ready.empty() && backoff.empty()) {
          break;
        }
      }
      for (auto& b : to_send) StartTransfer(std::move(b));
      int running = 0;
      curl_multi_perform(m, &running);
      int queued = 0;
      bool completed = false;  // a completion may have freed a slot or set a back-off
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        Completed(t, msg->data.result);
        completed = true;
      }
      if (completed) continue;  // recompute the deadlines before waiting
      const auto wait = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      const bool more_ready = [&] {
        std::lock_guard lock(mu);
        return !ready.empty() && transfers.size() < static_cast<std::size_t>(opt.max_io_workers);
      }();
      const int timeout_ms =
          more_ready ? 0 : static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 1000));
      curl_multi_poll(m, nullptr, 0, timeout_ms, nullptr);
    }
    // Stopped: the workers end, then what is still held is dropped.
    {
      std::lock_guard lock(mu);
      workers_stop = true;
      work_cv.notify_all();
    }
    for (auto& w : workers) w.join();
    workers.clear();
    for (auto& t : transfers) {
      curl_multi_remove_handle(m, t->easy);
      t->batch->attempts++;
      Drop(*t->batch, "the producer was closed");
      FinishEasy(*t);
    }
    transfers.clear();
    SealAll();
    std::vector<std::unique_ptr<Batch>> left;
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
    // The handles and the connections they keep go with the thread (a retired producer stays
    // in memory, idle, for as long as a caller may hold it).
    std::lock_guard lock(wake_mu);
    for (CURL* e : idle_easies) curl_easy_cleanup(e);
    idle_easies.clear();
    curl_multi_cleanup(multi.exchange(nullptr));
  }
};

Producer::Producer(std::string endpoint, Credentials credentials, ProducerOptions options)
    : impl_(std::make_unique<Impl>(std::move(endpoint), std::move(credentials),
                                   std::move(options))) {}

Producer::~Producer() { Close(milliseconds(0)); }

core::Error Producer::Start() {
  Impl& s = *impl_;
  if (s.sender.joinable() || s.retired.load()) {
    return core::Error::New("the log producer is already started or closed");
  }
  CURLM* m = curl_multi_init();
  if (m == nullptr) return core::Error::New("curl_multi_init failed");
  // Every connection of a full set of senders stays in the cache for reuse.
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(s.opt.max_io_workers));
  s.multi.store(m, std::memory_order_release);
  for (int i = 0; i < std::max(1, s.opt.prepare_threads); ++i) {
    s.workers.emplace_back([&s] { s.Work(); });
  }
  s.sender = std::thread([&s] { s.Run(); });
  return {};
}

core::Error Producer::Send(const Route& route, uint32_t time,
                           const std::map<std::string, std::string>& fields) {
  Impl& s = *impl_;
  if (s.retired.load()) return ErrClosed();
  thread_local std::string entry, scratch;
  EncodeLogEntry(entry, scratch, time, fields);
  const std::size_t size = entry.size();
  if (size > s.opt.total_size_bytes) {
    return core::Error::New(
        text::Sprintf("the log record of %d bytes is larger than the whole "
                      "buffer of %d bytes",
                      size, s.opt.total_size_bytes));
  }
  std::string adjusted_hash;
  Route adjusted;
  const Route* r = &route;
  if (!route.shard_hash.empty()) {
    adjusted_hash = AdjustShardHash(route.shard_hash, s.opt.buckets);
    adjusted = route;
    adjusted.shard_hash = adjusted_hash;
    r = &adjusted;
  }
  thread_local std::string key;
  BatchKey(*r, key);

  if (!s.TryReserve(size)) {
    // Full: wait for a batch to finish, up to max_block.
    std::unique_lock lock(s.mu);
    s.room_waiters.fetch_add(1);
    const auto deadline = Clock::now() + s.opt.max_block;
    bool reserved = false;
    while (!s.retired.load()) {
      if (s.TryReserve(size)) {
        reserved = true;
        break;
      }
      if (s.room_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        reserved = s.TryReserve(size);
        break;
      }
    }
    s.room_waiters.fetch_sub(1);
    if (!reserved) {
      if (s.retired.load()) return ErrClosed();
      return core::Error::New(
          text::Sprintf("no room in the log buffer of %d bytes after waiting "
                        "%dms",
                        s.opt.total_size_bytes, s.opt.max_block.count()));
    }
  }

  std::vector<std::unique_ptr<Batch>> sealed;
  bool created = false;
  {
    Impl::Shard& sh = s.shards[Impl::ThreadSlot()];
    std::lock_guard lock(sh.mu);
    if (s.retired.load()) {
      // Retire has sealed (or is sealing) this shard: the log would be left behind.
      s.Unreserve(size);
      return ErrClosed();
    }
    auto it = sh.open.find(key);
    if (it != sh.open.end() && it->second->logs.size() + size > s.opt.max_batch_size) {
      sealed.push_back(std::move(it->second));
      sh.open.erase(it);
      it = sh.open.end();
    }
    if (it == sh.open.end()) {
      auto b = std::make_unique<Batch>(*r);
      b->created = Clock::now();
      // Room for a full batch at once: no reallocation (and copy) under the shard lock later.
      b->logs.reserve(s.opt.max_batch_size + size);
      it = sh.open.emplace(key, std::move(b)).first;
      created = true;  // the sender learns the new batch's linger deadline
    }
    Batch& b = *it->second;
    b.logs += entry;
    b.count++;
    b.charged += size;
    if (b.count >= s.opt.max_batch_count || b.logs.size() >= s.opt.max_batch_size) {
      sealed.push_back(std::move(it->second));
      sh.open.erase(it);
    }
  }
  const bool wake = created || !sealed.empty();
  s.Enqueue(sealed);
  if (wake) s.Wake();
  return {};
}

core::Error Producer::Flush(milliseconds limit) {
  Impl& s = *impl_;
  s.SealAll();
  s.Wake();
  std::unique_lock lock(s.mu);
  if (!s.idle_cv.wait_for(lock, limit, [&] { return s.used.load() == 0; })) {
    return core::Error::New(
        text::Sprintf("%d bytes of logs still held after %dms", s.used.load(), limit.count()));
  }
  return {};
}

void Producer::Retire() {
  Impl& s = *impl_;
  s.retired.store(true);
  s.SealAll();
  {
    std::lock_guard lock(s.mu);
    s.room_cv.notify_all();
  }
  s.Wake();
}

void Producer::Close(milliseconds limit) {
  Impl& s = *impl_;
  std::call_once(s.close_once, [&] {
    Retire();
    if (s.sender.joinable()) {
      {
        std::unique_lock lock(s.mu);
        s.idle_cv.wait_for(lock, limit, [&] { return s.used.load() == 0; });
        s.stop_now = true;
      }
      s.Wake();
      s.sender.join();
    }
  });
}

Producer::Stats Producer::GetStats() const {
  Impl& s = *impl_;
  Stats st;
  st.requests = s.requests.load();
  st.failed_attempts = s.failed_attempts.load();
  st.batches_sent = s.batches_sent.load();
  st.logs_sent = s.logs_sent.load();
  st.batches_dropped = s.batches_dropped.load();
  st.logs_dropped = s.logs_dropped.load();
  st.bytes_sent = s.bytes_sent.load();
  st.buffered_bytes = s.used.load();
  return st;
}

}  // namespace ali
