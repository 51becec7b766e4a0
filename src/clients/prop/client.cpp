#include "clients/prop/client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/peer_calls.h"
#include "core/process_wide.h"
#include "core/text.h"
#include "core/xlog.h"

namespace prop {

const core::Error ErrClientClosed = core::Error::New("client has closed");
const core::Error ErrRequestTimeout = core::Error::New("request timeout");

namespace {

constexpr std::size_t kShards = 16;
constexpr std::size_t kSpareNodes = 256;  // recycled map nodes kept per shard

Result ClosedResult() { return Result{-1, ErrClientClosed, {}}; }

// One caller's wait for its answer. A thread waits for one call at a time, so each thread
// holds one waiter, taken from a process-wide free list at its first call and given back when
// the thread ends: a call allocates nothing for it.
//
// The deliverer signals after unlocking, so that the woken caller does not find the lock
// still held and sleep again at once. Waiters are never freed, because that signal may come
// after the caller has seen `done`, returned and ended; a reused waiter takes such a late
// signal for a spurious wake-up.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result result;
};

class WaiterList {
 public:
  Waiter* Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return new Waiter;  // lives for the rest of the process
    Waiter* w = free_.back();
    free_.pop_back();
    return w;
  }
  void Put(Waiter* w) {
    std::lock_guard lock(mu_);
    free_.push_back(w);
  }

 private:
  std::mutex mu_;
  std::vector<Waiter*> free_;
};

WaiterList& Waiters() {
  static auto* list = new WaiterList;  // used by threads ending after static destruction too
  return *list;
}

// The calling thread's waiter.
Waiter& ThreadWaiter() {
  struct Held {
    Waiter* w = Waiters().Get();
    ~Held() { Waiters().Put(w); }
  };
  thread_local Held held;
  return *held.w;
}

struct RequestIDHash {
  std::size_t operator()(const RequestID& id) const noexcept {
    // Request ids are random hex digits: their first 16 are a good hash already.
    uint64_t a, b;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

void Deliver(Waiter* w, Result&& r) {
  {
    std::lock_guard lock(w->mu);
    w->result = std::move(r);
    w->done = true;
  }
  w->cv.notify_one();
}

}  // namespace

// The waiting calls by request id: sharded, with map nodes recycled so that a warm client
// inserts and removes without allocating. Each id is removed exactly once, by whichever of
// answer, time-out, send failure or reconnection comes first.
struct Client::Pending {
  using Map = std::unordered_map<RequestID, Waiter*, RequestIDHash>;
  struct Shard {
    std::mutex mu;
    Map map;
    std::vector<Map::node_type> spare;
  };
  std::array<Shard, kShards> shards;

  Pending() {
    for (auto& s : shards) {
      s.map.reserve(kSpareNodes);
      s.spare.reserve(kSpareNodes);
    }
  }
  Shard& Of(const RequestID& id) { return shards[RequestIDHash{}(id) % kShards]; }

  void Add(const RequestID& id, Waiter* w) {
    Shard& s = Of(id);
    std::lock_guard lock(s.mu);
    if (!s.spare.empty()) {
      auto node = std::move(s.spare.back());
      s.spare.pop_back();
      node.key() = id;
      node.mapped() = w;
      s.map.insert(std::move(node));
    } else {
      s.map.emplace(id, w);
    }
  }
  // Removes `id`; the waiter it held, or null when it was already removed.
  Waiter* Take(const RequestID& id) {
    Shard& s = Of(id);
    std::lock_guard lock(s.mu);
    auto node = s.map.extract(id);
    if (node.empty()) return nullptr;
    Waiter* w = node.mapped();
    if (s.spare.size() < kSpareNodes) s.spare.push_back(std::move(node));
    return w;
  }
  // Removes every entry and gives each waiter `r`.
  void FailAll(const Result& r) {
    for (auto& s : shards) {
      std::lock_guard lock(s.mu);
      for (auto& [id, w] : s.map) Deliver(w, Result(r));
      s.map.clear();
    }
  }
};

Client::Client(Config config) : config_(std::move(config)), pending_(std::make_unique<Pending>()) {
  if (config_.RequestTimeout < 1) config_.RequestTimeout = kDefaultRequestTimeout;
  if (config_.RetryConnInterval < 1) config_.RetryConnInterval = kDefaultRetryConnInterval;
  if (config_.Heartbeat < 1) config_.Heartbeat = kDefaultHeartbeat;
  timeout_ = std::chrono::seconds(config_.RequestTimeout);
}

Client::Dialed Client::New(Config config) {
  std::shared_ptr<Client> c(new Client(std::move(config)));
  core::Error dial_error;
  auto conn = Dial(c->config_);
  if (conn) {
    // Connected before the socket runs: a peer that closes at once marks it down again.
    c->closed_.store(false);
    c->socket_ = c->MakeSocket(std::move(conn).value());
  } else {
    dial_error = conn.error();
    c->down_ = true;  // the reconnection thread starts dialling at once
  }
  c->reconn_thread_ = std::thread([raw = c.get()] { raw->ReconnLoop(); });
  return {std::move(c), std::move(dial_error)};
}

Client::~Client() { Stop(); }

std::unique_ptr<Socket> Client::MakeSocket(TcpConn conn) {
  auto s = std::make_unique<Socket>(std::move(conn), config_);
  s->SetCloseHandle([this](Socket& sock, bool requested) { OnClose(sock, requested); });
  // An answer that comes alone completes its call on the receive loop: one wake-up, the
  // caller's. The answers of a burst are completed by the handler threads side by side.
  s->RegisterHandler(
      kMsgActionAnswer, [this](Socket&, const Message& m) { return Recv(m); },
      Socket::RunOn::kReceiveLoopWhenAlone);
  s->Run();
  return s;
}

void Client::OnClose(Socket&, bool requested) {
  if (requested) return;
  {
    std::lock_guard lock(state_mu_);
    closed_.store(true, std::memory_order_release);
    down_ = true;
  }
  state_cv_.notify_all();
}

void Client::FailPending() { pending_->FailAll(ClosedResult()); }

void Client::ReconnLoop() {
  const auto interval = std::chrono::seconds(config_.RetryConnInterval);
  std::unique_lock lock(state_mu_);
  for (;;) {
    state_cv_.wait(lock, [&] { return down_ || stopping_; });
    if (stopping_) return;
    lock.unlock();
    xlog::L().Infof("reconnection...");
    FailPending();
    std::unique_ptr<Socket> fresh;
    lock.lock();
    for (;;) {
      // The first attempt comes one interval after the drop.
      if (state_cv_.wait_for(lock, interval, [&] { return stopping_; })) return;
      lock.unlock();
      auto conn = Dial(config_);
      if (conn) {
        // Up before the new socket runs, so that its drop, however soon, counts again.
        lock.lock();
        down_ = false;
        lock.unlock();
        fresh = MakeSocket(std::move(conn).value());
        lock.lock();
        break;
      }
      xlog::L().Errorf("failed to reconn server: %s", conn.error().Text());
      lock.lock();
    }
    lock.unlock();
    std::unique_ptr<Socket> old;
    {
      std::unique_lock wlock(mu_);
      old = std::exchange(socket_, std::move(fresh));
      // Still down when the new socket has dropped already (the loop then goes round again).
      std::lock_guard state(state_mu_);
      closed_.store(down_, std::memory_order_release);
    }
    xlog::L().Infof("reconnection successfully");
    state_cv_.notify_all();
    // The dropped socket's loops have ended or are ending; wait for them off the call path.
    if (old) {
      old->Close(true);
      old->Join();
    }
    lock.lock();
  }
}

Result Client::Send(const RequestID& request_id, Message& message) {
  // The whole call, queueing included, is bounded by the request time-out.
  const auto deadline = core::SteadyNow() + timeout_;
  Waiter& waiter = ThreadWaiter();
  const int waiting = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
  const struct Done {
    std::atomic<int>& n;
    ~Done() { n.fetch_sub(1, std::memory_order_relaxed); }
  } done{in_flight_};
  waiter.done = false;  // published to the deliverer by the pending map's lock
  pending_->Add(request_id, &waiter);
  core::Error err;
  {
    std::shared_lock lock(mu_);
    // A call alone writes its own frame; among others waiting, its frame leaves with theirs.
    err = socket_ ? socket_->Send(message, deadline,
                                  waiting > 1 ? Socket::Writer::kSendLoop : Socket::Writer::kCaller)
                  : ErrSocketClosed;
  }
  const bool sent = !err;
  if (err) {
    if (pending_->Take(request_id) != nullptr) {
      // A socket that closed under the call means the connection is down.
      if (err == ErrSocketClosed) return ClosedResult();
      if (err == ErrSendQueueFull) return Result{-1, ErrRequestTimeout, {}};
      return Result{-1, err, {}};
    }
    // Removed by a reconnection meanwhile: its result is on the way.
  }
  std::unique_lock lock(waiter.mu);
  if (!core::WaitUntil(waiter.cv, lock, deadline, [&] { return waiter.done; })) {
    lock.unlock();
    if (pending_->Take(request_id) != nullptr) {
      Result timed_out{-1, ErrRequestTimeout, {}};
      timed_out.Sent = sent;
      return timed_out;
    }
    // An answer took the entry first and is delivering it now.
    lock.lock();
    waiter.cv.wait(lock, [&] { return waiter.done; });
  }
  Result r = std::move(waiter.result);
  r.Sent = sent;
  return r;
}

core::Error Client::Recv(const Message& message) {
  auto answer = ReadAnswer(message.GetBody());
  // A body too short for its request id cannot reach its caller, who then times out. The text
  // keeps the form of the handler-failure line ("[4002] handler error: ...").
  if (!answer) return core::Error::New("handler error: " + answer.error().Text());
  RequestID id{};
  std::memcpy(id.data(), answer->RequestID.data(), std::min(id.size(), answer->RequestID.size()));
  Waiter* w = pending_->Take(id);
  Result r;
  r.Code = answer->Code;
  r.Err = ErrorOfCode(answer->Code);
  r.Sent = true;
  answer->ForEachEntry([&](int32_t prop, int64_t value) { r.Data.insert_or_assign(prop, value); });
  if (w == nullptr) {  // the caller gave up, or an id we never sent
    std::lock_guard lock(late_mu_);
    if (late_answer_) late_answer_(id, r);
    return {};
  }
  Deliver(w, std::move(r));
  return {};
}

void Client::SetLateAnswerHandler(LateAnswerHandler handler) {
  std::lock_guard lock(late_mu_);
  late_answer_ = std::move(handler);
}

Result Client::Call(uint16_t message_id, std::string_view optype, uint32_t user_id,
                    uint32_t hall_id, std::string_view session,
                    const std::map<int32_t, int64_t>& props, uint8_t flag,
                    std::span<const std::string> ext, const UUID* request_id) {
  if (IsClosed()) return ClosedResult();
  Message message(message_id);
  Bytes& body = message.MutableBody();
  body = SharedBuffers().Get();
  core::Result<UUID> uuid =
      message_id == kMsgAction
          ? BuildActionBody(body, optype, user_id, props, flag, ext, request_id)
          : BuildActionWithSessionBody(body, optype, user_id, hall_id, session, props, flag, ext,
                                       request_id);
  if (!uuid) return Result{-1, uuid.error(), {}};
  RequestID id;
  uuid->StrTo(id.data());
  const core::PeerCallTimer timer("prop");
  Result r = Send(id, message);  // the message gives its body back to the pool
  timer.Done(r.IsOK()                      ? core::CallResult::kOk
             : r.Err.Is(ErrRequestTimeout) ? core::CallResult::kTimeout
                                           : core::CallResult::kError);
  return r;
}

Result Client::Action(std::string_view optype, uint32_t user_id,
                      const std::map<int32_t, int64_t>& props, uint8_t flag,
                      std::span<const std::string> ext) {
  return Call(kMsgAction, optype, user_id, 0, {}, props, flag, ext);
}

Result Client::ActionWithID(const UUID& request_id, std::string_view optype, uint32_t user_id,
                            const std::map<int32_t, int64_t>& props, uint8_t flag,
                            std::span<const std::string> ext) {
  return Call(kMsgAction, optype, user_id, 0, {}, props, flag, ext, &request_id);
}

Result Client::ActionWithSession(std::string_view optype, uint32_t user_id, uint32_t hall_id,
                                 std::string_view session, const std::map<int32_t, int64_t>& props,
                                 uint8_t flag, std::span<const std::string> ext) {
  return Call(kMsgActionWithSession, optype, user_id, hall_id, session, props, flag, ext);
}

std::map<int32_t, int64_t> Client::GetOnlineProps(uint32_t user_id, std::span<const int32_t> ids) {
  std::map<int32_t, int64_t> values;
  if (IsClosed() || ids.empty()) return values;
  for (int32_t id : ids) values[id] = 0;
  Result r = Action("getdata", user_id, values, 1, {});
  if (!r.IsOK()) return {};
  for (const auto& [id, v] : r.Data) values[id] = v;
  return values;
}

void Client::Close() {
  std::unique_lock lock(mu_);
  if (socket_ && !socket_->IsClosed()) socket_->Close(true);
}

void Client::Stop() {
  {
    std::lock_guard lock(state_mu_);
    if (stopping_ && !reconn_thread_.joinable()) return;
    stopping_ = true;
  }
  state_cv_.notify_all();
  if (reconn_thread_.joinable()) reconn_thread_.join();
  std::unique_ptr<Socket> s;
  {
    std::unique_lock lock(mu_);
    s = std::move(socket_);
    closed_.store(true);
  }
  if (s) {
    s->Close(true);
    s->Join();
  }
  FailPending();
}

uint32_t Client::HeartbeatDelay() const {
  std::shared_lock lock(mu_);
  return socket_ && !closed_.load() ? socket_->HeartbeatDelay() : 0;
}

std::chrono::steady_clock::time_point Client::LastHeartbeatAnswer() const {
  std::shared_lock lock(mu_);
  return socket_ && !closed_.load() ? socket_->LastHeartbeatAnswer()
                                    : std::chrono::steady_clock::time_point{};
}

bool Client::WaitConnected(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mu_);
  return state_cv_.wait_for(lock, timeout, [&] { return !closed_.load() || stopping_; }) &&
         !closed_.load();
}

// ---- the process-wide client ----

namespace {
std::mutex g_init_mu;  // InitClient and ShutdownClient
// Read on every call: a plain pointer load (see core::ProcessWide). A stopped client is kept, not
// freed, so that a call that loaded it just before ShutdownClient finds it closed, not freed.
core::ProcessWide<Client, core::KeepReplaced::kYes> g_client;
}  // namespace

core::Error InitClient(Config config) {
  std::lock_guard lock(g_init_mu);
  if (g_client.Get()) return {};
  Client::Dialed dialed = Client::New(std::move(config));
  g_client.Set(std::move(dialed.client));
  return std::move(dialed.dial_error);
}

Client* DefaultClient() { return g_client.Get().get(); }

void ShutdownClient() {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(g_init_mu);
    c = g_client.Set(nullptr);
  }
  if (c) c->Stop();
}

}  // namespace prop
