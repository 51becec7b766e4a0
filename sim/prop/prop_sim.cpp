#include "sim/prop/prop_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "sim/common/listen.h"

namespace propsim {
namespace {

constexpr uint16_t kAction = 4001;
constexpr uint16_t kActionWithSession = 4000;
constexpr uint16_t kAnswer = 4002;
constexpr uint16_t kHeartbeat = 65535;
// Offsets used: user 0, entry count 4, three 64-byte ext fields from 8, optype 200, request id 328
// to 359, flag 364. Bytes 264 to 327 and 360 to 363 are not read.
constexpr size_t kCommon = 365;  // the request body up to and including the flag byte
constexpr size_t kSession = 20;  // hall id and session of message 4000

// Little-endian, assembled bytewise so that neither alignment nor host byte order matters: 01 02
// 00 00 gives 513.
uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t U64(const uint8_t* p) { return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32; }
void PutU32(prop::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(prop::Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Takes a fixed-width text field up to its first zero byte, or all n bytes when there is none.
void Field(const uint8_t* p, size_t n, std::string& out) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  out.assign(reinterpret_cast<const char*>(p), len);
}

// Reads a connection through a buffer; before it blocks for more bytes it flushes the
// answers written so far, so answers to pipelined requests leave in batches.
class FdReader final : public prop::Reader {
 public:
  FdReader(int fd, std::function<void()> before_block)
      : fd_(fd), buf_(64 * 1024), before_block_(std::move(before_block)) {}
  // Returns once n bytes are copied. The end of the stream is ErrEOF if this call had copied
  // nothing yet, and ErrUnexpectedEOF if it cuts the wanted bytes short.
  core::Error ReadFull(uint8_t* p, size_t n) override {
    size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        // Reached with an empty buffer only, so requests already buffered are answered before a
        // flush or a pause takes hold.
        before_block_();
        ssize_t r = ::read(fd_, buf_.data(), buf_.size());
        if (r > 0) {
          pos_ = 0;
          end_ = static_cast<size_t>(r);
        } else if (r == 0) {
          return got == 0 ? prop::ErrEOF : prop::ErrUnexpectedEOF;
        } else if (errno != EINTR) {
          return core::Error::New(std::strerror(errno));
        }
        continue;
      }
      // With 10 bytes wanted and 4 buffered, this copies 4, and the other 6 come after the next
      // read.
      size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(p + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return {};
  }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  std::function<void()> before_block_;
};

}  // namespace

// Shared between conns_, the serving thread and SendRaw's copy. The descriptor closes with the
// last owner, so its number cannot be reused while one of them may still write to it.
struct PropSim::Conn {
  explicit Conn(int fd_) : fd(fd_) {}
  ~Conn() { ::close(fd); }
  void Write(const prop::Bytes& bytes) {
    // Held for the whole buffer, so bytes from SendRaw cannot land in the middle of an answer that
    // needs several sends. A send error drops the rest without a report.
    std::lock_guard lock(write_mu);
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  // Writes the answers gathered in `out` (serving thread only).
  void Flush() {
    if (out.empty()) return;
    Write(out);
    out.clear();
  }
  int fd;
  std::mutex write_mu;
  prop::Bytes out;  // answers not yet written, used by the serving thread
  // Scratch of the serving thread, kept between requests.
  Request req;
  std::vector<std::pair<int32_t, int64_t>> entries;
};

core::Result<Request> ParseRequest(uint16_t message_id, std::span<const uint8_t> body) {
  Request r;
  if (auto err = ParseRequestInto(message_id, body, r)) return err;
  return r;
}

// Fills a reused Request. The size check comes first, so r is untouched on error. With two
// entries, a 4001 body is 365 + 24 = 389 bytes and a 4000 body 409.
core::Error ParseRequestInto(uint16_t message_id, std::span<const uint8_t> body, Request& r) {
  const size_t fixed = kCommon + (message_id == kActionWithSession ? kSession : 0);
  if (body.size() < fixed) {
    return core::Error::New(
        text::Sprintf("request %d: %d bytes, want at least %d", message_id, body.size(), fixed));
  }
  const uint8_t* p = body.data();
  r.Ext.clear();
  r.Entries.clear();
  // A 4001 body carries neither field, so values from an earlier 4000 would otherwise remain.
  r.HallID = 0;
  r.Session = {};
  r.MessageID = message_id;
  r.BodySize = body.size();
  r.UserID = U32(p);
  const uint32_t count = U32(p + 4);
  r.Ext.resize(3);
  for (int i = 0; i < 3; ++i) Field(p + 8 + 64 * i, 64, r.Ext[i]);
  Field(p + 200, 64, r.Optype);
  // Copied as 32 raw bytes; unlike the text fields, it is not cut at a zero.
  r.RequestID.assign(reinterpret_cast<const char*>(p + 328), 32);
  r.Flag = p[364];
  size_t off = kCommon;
  if (message_id == kActionWithSession) {
    r.HallID = U32(p + 365);
    std::memcpy(r.Session.bytes.data(), p + 369, 16);
    off += kSession;
  }
  // The bytes present limit the sender's count: a count of 5 with 30 bytes left yields two
  // entries, and the last 6 bytes are ignored.
  for (uint32_t i = 0; i < count && off + 12 <= body.size(); ++i, off += 12) {
    r.Entries.emplace_back(static_cast<int32_t>(U32(p + off)),
                           static_cast<int64_t>(U64(p + off + 4)));
  }
  return {};
}

prop::Bytes BuildAnswer(uint32_t user_id, const std::string& request_id, int8_t code,
                        const std::vector<std::pair<int32_t, int64_t>>& entries) {
  prop::Bytes b;
  BuildAnswerInto(b, user_id, request_id, code, entries);
  return b;
}

// Appends to b without clearing it. The fixed part is 4 + 4 + 36 + 1 = 45 bytes and each entry
// adds 20, so two entries make 85.
void BuildAnswerInto(prop::Bytes& b, uint32_t user_id, const std::string& request_id, int8_t code,
                     const std::vector<std::pair<int32_t, int64_t>>& entries) {
  PutU32(b, user_id);
  PutU32(b, static_cast<uint32_t>(entries.size()));
  uint8_t id[36] = {};
  // An id longer than 32 bytes is cut; the rest of the 36 stays zero.
  std::memcpy(id, request_id.data(), std::min<size_t>(request_id.size(), 32));
  b.insert(b.end(), id, id + 36);
  b.push_back(static_cast<uint8_t>(code));
  for (const auto& [prop_id, value] : entries) {
    PutU32(b, static_cast<uint32_t>(prop_id));
    PutU64(b, 0);
    PutU64(b, static_cast<uint64_t>(value));
  }
}

PropSim::PropSim() = default;
PropSim::~PropSim() { Stop(); }

core::Error PropSim::Start(uint16_t port) {
  auto listening = simnet::ListenLoopback(port, 128);
  if (!listening) return listening.error();
  listen_fd_ = listening->fd;
  port_ = listening->port;
  // Cleared before the thread starts, because AcceptLoop exits when it sees it set.
  stopping_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

// The exchange lets one caller do the work, so the destructor after an explicit Stop returns at
// once.
void PropSim::Stop() {
  if (stopping_.exchange(true)) return;
  // Wakes readers held by a pause, which could not be joined otherwise.
  SetPaused(false);
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  // Closed after the join, so the accept thread cannot call accept on a reused number.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  DropConnections();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(conn_threads_);
  }
  // Joined without mu_, since each serving thread takes it on its way out.
  for (auto& t : threads) t.join();
}

std::string PropSim::Addr() const { return text::Sprintf("127.0.0.1:%d", port_); }

void PropSim::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The connection is counted and waiters are woken, but it gets no Conn and no thread.
    if (close_on_accept_) {
      ::close(fd);
      std::lock_guard lock(mu_);
      ++accepted_;
      cv_.notify_all();
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_shared<Conn>(fd);
    // One lock covers the list, the count and the thread, so a waiter sees them change together.
    // Finished threads stay in conn_threads_ until Stop joins them.
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    ++accepted_;
    conn_threads_.emplace_back([this, c] { Serve(c); });
    cv_.notify_all();
  }
}

void PropSim::Serve(const std::shared_ptr<Conn>& c) {
  FdReader reader(c->fd, [this, &c] {
    // Flushes before waiting, so finished answers leave even while paused, and without mu_, so a
    // slow client holds up its own thread alone.
    c->Flush();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !paused_ || stopping_; });
  });
  prop::Decoder decoder;
  prop::Message m;
  while (!decoder.Decode(reader, m)) Answer(*c, m);
  std::lock_guard lock(mu_);
  std::erase(conns_, c);
  cv_.notify_all();
}

void PropSim::Answer(Conn& c, const prop::Message& m) {
  const uint16_t id = m.GetMessageID();
  auto body = m.GetBody();
  if (id == kHeartbeat) {
    {
      std::lock_guard lock(mu_);
      if (record_ && body.size() >= 8)
        heartbeats_.push_back({U32(body.data()), U32(body.data() + 4)});
    }
    Notify();
    if (!echo_heartbeats_ || silent_) return;
    prop::Message echo(kHeartbeat);
    prop::Bytes echoed(body.begin(), body.end());
    if (echoed.size() >= 4) {
      const uint32_t ts = U32(echoed.data()) - echo_shift_ms_.load();
      for (int i = 0; i < 4; ++i) echoed[i] = static_cast<uint8_t>(ts >> (8 * i));
    }
    echo.SetBody(std::move(echoed));
    prop::Encode(echo, c.out);
    return;
  }
  if (id != kAction && id != kActionWithSession) return;
  Request* req = &c.req;
  if (ParseRequestInto(id, body, *req)) return;
  auto& entries = c.entries;
  entries.clear();
  int8_t code = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = codes_.find(req->UserID); it != codes_.end()) code = it->second;
    for (const auto& [prop_id, value] : req->Entries) {
      auto& balance = balances_[{req->UserID, prop_id}];
      if (req->Flag == 0 && (code == 0 || code == 7)) balance += value;
      entries.emplace_back(prop_id, balance);
    }
    if (record_) requests_.push_back(*req);
  }
  Notify();
  if (silent_) return;
  if (auto d = delay_ms_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  // Answers leave masked and substituted; the server does not try compression.
  prop::Message answer;
  prop::MsgHeader h;
  h.MessageID = kAnswer;
  h.Flag = prop::kFlagMask | prop::kFlagSubstitute;
  answer.SetHeader(h);
  answer.MutableBody() = prop::SharedBuffers().Get();
  if (wrong_ids_ && !req->RequestID.empty()) {
    std::string wrong = req->RequestID;  // only here: the usual answer allocates nothing
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    BuildAnswerInto(answer.MutableBody(), req->UserID, wrong, code, entries);
  } else {
    BuildAnswerInto(answer.MutableBody(), req->UserID, req->RequestID, code, entries);
  }
  prop::Encode(answer, c.out);
  if (c.out.size() >= 64 * 1024) c.Flush();
}

// Passing through mu_ first waits out a thread that holds it between its check and its sleep, so
// the notification is not lost on it.
void PropSim::Notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void PropSim::SetCode(uint32_t user_id, int8_t code) {
  std::lock_guard lock(mu_);
  codes_[user_id] = code;
}
void PropSim::SetDelay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
void PropSim::SetSilent(bool silent) { silent_ = silent; }
void PropSim::SetEchoHeartbeats(bool echo) { echo_heartbeats_ = echo; }

// A pause takes hold when a reader next needs more bytes. A thread already blocked in read still
// handles what arrives next.
void PropSim::SetPaused(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  cv_.notify_all();
}

void PropSim::DropConnections() {
  std::lock_guard lock(mu_);
  // Shutdown rather than close: it wakes the serving thread's read, and that thread then removes
  // its own entry. Connections() may therefore stay above zero for a moment.
  for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
}

void PropSim::SendRaw(const std::vector<uint8_t>& bytes) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Copied so that the writes, which can block on a slow client, run without mu_.
    conns = conns_;
  }
  for (auto& c : conns) c->Write(bytes);
}

void PropSim::SendMessage(prop::Message message) {
  prop::Bytes out;
  prop::Encode(message, out);
  SendRaw(out);
}

std::vector<Request> PropSim::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
std::vector<Heartbeat> PropSim::Heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}
size_t PropSim::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}
size_t PropSim::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}
void PropSim::ClearRecord() {
  std::lock_guard lock(mu_);
  requests_.clear();
  heartbeats_.clear();
}

bool PropSim::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  // `pred` reads the record through the locking accessors, so it runs unlocked; the wait is
  // sliced so that a change made while it ran is not missed for long.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    std::unique_lock lock(mu_);
    // With a 50 ms timeout and no notifications, the predicate runs at about 0, 20, 40 and 50 ms.
    if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                    std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // The predicate may lock mu_ itself, which would deadlock if it were still held here.
      lock.unlock();
      return pred();
    }
  }
}

int64_t PropSim::Balance(uint32_t user_id, int32_t prop_id) const {
  std::lock_guard lock(mu_);
  // Uses find, so asking about an unknown prop gives 0 without creating a balance.
  auto it = balances_.find({user_id, prop_id});
  return it == balances_.end() ? 0 : it->second;
}

}  // namespace propsim
