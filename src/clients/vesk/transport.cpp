/*
 * Multiplexes many blocking requests over one TCP connection. SendAndReceive takes an in-flight
 * slot, files a Waiter under a fresh id, queues the packet and sleeps; SendLoop writes queued
 * packets in batches, while ReceiveLoop cuts the incoming stream into packets and HandOver wakes
 * the waiter whose id matches. Shared::mu guards the slots, the answer map and the current
 * connection; each connection's queue has its own lock. Whoever removes an entry from the answer
 * map settles that request, so answer, time-out and closure cannot collide. A dropped connection
 * stays closed until Connect runs again.
 */
#include "clients/vesk/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// The top bit of a packet's first word says that a 4-byte id follows; the low 31 bits give the
// body length. A 5-byte body with an id thus starts with the bytes 80 00 00 05.
constexpr uint32_t kDuplexBit = 0x80000000u;
constexpr uint32_t kMaxBody = 0x7fffffffu;
constexpr size_t kReadBuffer = 256 * 1024;
// Linux accepts at most 1024 pieces in one sendmsg. A packet uses up to two, header and body, so a
// batch holds at most 512 packets.
constexpr int kMaxIov = 1024;

void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// The system's text for an errno, starting lower case as the renewal rules expect
// ("connection refused").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

struct Address {
  std::string host;
  std::string port;
};

core::Result<Address> ParseURI(const std::string& uri) {
  constexpr std::string_view kScheme = "tcp4://";
  std::string_view rest = uri;
  if (!rest.starts_with(kScheme)) return core::Error::New("unsupported address: " + uri);
  rest.remove_prefix(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) {
    return core::Error::New("missing port in address: " + uri);
  }
  return Address{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// True when data[0..size) holds one whole packet.
bool PacketBuffered(const char* data, size_t size) {
  if (size < 4) return false;
  const uint32_t word = GetU32(data);
  const size_t header = (word & kDuplexBit) != 0 ? 8 : 4;
  return size >= header && size - header >= (word & kMaxBody);
}

}  // namespace

// The outcome of one request. Finish runs at most once for it, called by whoever took the entry
// out of the answer map.
struct FullDuplexTCPClient::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string body;
  core::Error err;

  void Finish(std::string b, core::Error e) {
    {
      std::lock_guard lk(mu);
      body = std::move(b);
      err = std::move(e);
      done = true;
    }
    cv.notify_one();
  }
};

// State of one connection, kept apart from the client so that each Connect starts with a fresh
// queue and flags. The descriptor is closed only when the last holder lets go, so neither loop can
// find its number reused by another connection.
struct FullDuplexTCPClient::Conn {
  struct Packet {
    char header[8];
    std::string body;
  };

  int fd = -1;
  std::string peer;  // "127.0.0.1:4000", for error texts
  std::atomic<bool> closing{false};

  std::mutex qmu;  // guards queue and stopped
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<Packet> queue;
  size_t capacity = 1;
  bool stopped = false;

  std::thread sender;
  std::thread receiver;

  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

struct FullDuplexTCPClient::Shared {
  std::mutex connect_mu;  // serialises Connect and Close

  std::mutex mu;  // the limiter: in-flight count, answer map, current connection
  std::condition_variable slot_free;
  int inflight = 0;
  int slot_waiters = 0;
  std::unordered_map<uint32_t, std::shared_ptr<Waiter>> answers;
  std::shared_ptr<Conn> conn;
};

FullDuplexTCPClient::FullDuplexTCPClient(std::string uri)
    : uri_(std::move(uri)), shared_(std::make_unique<Shared>()) {}

FullDuplexTCPClient::~FullDuplexTCPClient() { Close(); }

void FullDuplexTCPClient::SetMaxConcurrentRequests(int n) {
  max_concurrent_ = n < 1 ? kDefaultMaxConcurrentRequests : n;
}

// Clamped to 64 through 2^31 - 1, the largest length the header can carry. Each request is checked
// against the current value; a receive loop keeps the one it read when it started.
void FullDuplexTCPClient::SetMaxPacketSize(uint32_t bytes) {
  max_packet_ = std::min(std::max(bytes, uint32_t{64}), kMaxBody);
}

void FullDuplexTCPClient::SetTimeout(std::chrono::milliseconds timeout) {
  timeout_ms_.store(timeout.count(), std::memory_order_relaxed);
}

int FullDuplexTCPClient::InFlight() const {
  std::lock_guard lk(shared_->mu);
  return shared_->inflight;
}

void FullDuplexTCPClient::Close() {
  std::lock_guard connect_lock(shared_->connect_mu);
  CloseLocked();
}

// Needs connect_mu held. It also joins the threads of a connection that dropped by itself, and
// must not run on either loop's thread, which would then join itself.
void FullDuplexTCPClient::CloseLocked() {
  std::shared_ptr<Conn> conn;
  {
    // Copied out so that mu is free during the joins: the loops take it to close or to hand over
    // answers.
    std::lock_guard lk(shared_->mu);
    conn = shared_->conn;
  }
  if (!conn) return;
  static const core::Error kClosedError = core::Error::New(std::string(kErrClosed));
  CloseWithError(conn, kClosedError);
  if (conn->sender.joinable()) conn->sender.join();
  if (conn->receiver.joinable()) conn->receiver.join();
  std::lock_guard lk(shared_->mu);
  if (shared_->conn == conn) shared_->conn.reset();
}

core::Error FullDuplexTCPClient::Connect() {
  std::lock_guard connect_lock(shared_->connect_mu);
  CloseLocked();

  auto addr = ParseURI(uri_);
  if (!addr) return addr.error();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(addr->host.c_str(), addr->port.c_str(), &hints, &res); rc != 0) {
    return core::Error::New("dial tcp4: lookup " + addr->host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> res_guard(res, ::freeaddrinfo);

  char ip[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  ::inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
  const std::string peer = std::string(ip) + ":" + std::to_string(ntohs(sin->sin_port));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Error::New("dial tcp4 " + peer + ": socket: " + ErrnoText(errno));
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    // Saved at once, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return core::Error::New("dial tcp4 " + peer + ": connect: " + ErrnoText(err));
  }
  // No delay, keep-alive with the system's period; linger and buffer sizes stay the system's.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);

  auto conn = std::make_shared<Conn>();
  conn->fd = fd;
  conn->peer = peer;
  conn->capacity = static_cast<size_t>(max_concurrent_);
  {
    std::lock_guard lk(shared_->mu);
    shared_->answers.clear();
    shared_->answers.reserve(static_cast<size_t>(std::min(max_concurrent_, 1 << 16)));
    shared_->inflight = 0;
    shared_->conn = conn;
    // Open before the threads start: a read or write failing at once must leave it closed.
    closed_.store(false, std::memory_order_release);
  }
  conn->sender = std::thread([this, conn] { SendLoop(conn); });
  conn->receiver = std::thread([this, conn] { ReceiveLoop(conn); });
  return {};
}

void FullDuplexTCPClient::ReleaseSlotLocked() {
  --shared_->inflight;  // exactly once per counted request (Close resets the count)
  if (shared_->slot_waiters > 0) shared_->slot_free.notify_one();
}

// Ends a connection once, for whichever thread gets here first. Waiters are taken out under mu but
// finished last, outside the locks. The loops are only told to stop; joining is left to
// CloseLocked, because a loop may itself be the caller.
void FullDuplexTCPClient::CloseWithError(const std::shared_ptr<Conn>& conn,
                                         const core::Error& err) {
  if (conn->closing.exchange(true)) return;
  std::unordered_map<uint32_t, std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->conn == conn) {
      closed_.store(true, std::memory_order_release);
      waiting.swap(shared_->answers);
      shared_->inflight = 0;
      shared_->slot_free.notify_all();
    }
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  {
    std::lock_guard lk(conn->qmu);
    // Set under qmu so that a thread that has just tested its condition and is about to sleep
    // cannot miss the wake-up.
    conn->stopped = true;
    conn->queue.clear();
  }
  conn->not_empty.notify_all();
  conn->not_full.notify_all();
  for (auto& [id, w] : waiting) w->Finish({}, err);
}

// Can block in three places: for a free slot, for room in the send queue, and for the answer. The
// time-out covers only the last; the other two waits end when space appears or the connection
// closes.
core::Result<std::string> FullDuplexTCPClient::SendAndReceive(std::string body) {
  if (body.size() > max_packet_) {
    return core::Error::New("request of " + std::to_string(body.size()) +
                            " bytes exceeds the packet limit of " + std::to_string(max_packet_));
  }
  uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<Conn> conn;
  {
    std::unique_lock lk(shared_->mu);
    while (shared_->inflight >= max_concurrent_) {
      ++shared_->slot_waiters;
      shared_->slot_free.wait(lk);
      --shared_->slot_waiters;
    }
    ++shared_->inflight;
    if (closed_.load(std::memory_order_acquire) || !shared_->conn) {
      ReleaseSlotLocked();
      static const core::Error kClosedError = core::Error::New(std::string(kErrClosed));
      return kClosedError;
    }
    // After 2^32 requests an id may come round while an old one still waits; skip it.
    while (!shared_->answers.try_emplace(id, waiter).second) {
      id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    conn = shared_->conn;
  }

  Conn::Packet packet;
  PutU32(packet.header, kDuplexBit | static_cast<uint32_t>(body.size()));
  PutU32(packet.header + 4, id);
  packet.body = std::move(body);
  bool wake = false;
  {
    std::unique_lock lk(conn->qmu);
    conn->not_full.wait(lk, [&] { return conn->stopped || conn->queue.size() < conn->capacity; });
    // On a stopped connection the packet is dropped without an error here. The waiter is already
    // in the map, so CloseWithError finishes it and the wait below returns that error.
    if (!conn->stopped) {
      // Only a push onto an empty queue needs a wake-up, as the single send loop sleeps only when
      // it finds the queue empty.
      wake = conn->queue.empty();
      conn->queue.push_back(std::move(packet));
    }
  }
  if (wake) conn->not_empty.notify_one();

  std::unique_lock wl(waiter->mu);
  const auto timeout = std::chrono::milliseconds(timeout_ms_.load(std::memory_order_relaxed));
  if (!waiter->cv.wait_for(wl, timeout, [&] { return waiter->done; })) {
    wl.unlock();
    {
      std::lock_guard lk(shared_->mu);
      auto it = shared_->answers.find(id);
      // The id may have been reused once the entry was gone, so the waiter itself is compared.
      // Removing the entry settles the request as a time-out and frees the slot; a later answer
      // finds no entry and is dropped.
      if (it != shared_->answers.end() && it->second == waiter) {
        shared_->answers.erase(it);
        ReleaseSlotLocked();
        return core::Error::New("timeout");
      }
    }
    // The answer or the closing error is being handed over right now.
    wl.lock();
    // No time limit is needed: the thread that removed the entry goes on to call Finish.
    waiter->cv.wait(wl, [&] { return waiter->done; });
  }
  if (waiter->err) return waiter->err;
  return std::move(waiter->body);
}

void FullDuplexTCPClient::SendLoop(std::shared_ptr<Conn> conn) {
  std::vector<Conn::Packet> batch;
  std::vector<iovec> iov;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lk(conn->qmu);
      conn->not_empty.wait(lk, [&] { return conn->stopped || !conn->queue.empty(); });
      if (conn->stopped) return;
      const size_t n = std::min(conn->queue.size(), size_t{kMaxIov / 2});
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(conn->queue.front()));
        conn->queue.pop_front();
      }
    }
    conn->not_full.notify_all();

    iov.clear();
    for (auto& p : batch) {
      // These pieces point into batch, which must stay unchanged until they are written.
      iov.push_back({p.header, sizeof p.header});
      if (!p.body.empty()) iov.push_back({p.body.data(), p.body.size()});
    }
    size_t first = 0;
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = iov.size() - first;
      const ssize_t n = ::sendmsg(conn->fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        CloseWithError(conn,
                       core::Error::New("write tcp4 " + conn->peer + ": " + ErrnoText(errno)));
        return;
      }
      // A write may stop anywhere. With pieces of 8 and 100 bytes and 50 written, the first piece
      // is skipped, 42 bytes are left over, and the second piece moves on by 42 so that the next
      // pass sends its last 58.
      size_t left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
}

void FullDuplexTCPClient::ReceiveLoop(std::shared_ptr<Conn> conn) {
  std::vector<char> buf(kReadBuffer);
  size_t begin = 0;
  size_t end = 0;
  const uint32_t limit = max_packet_;

  auto fail = [&](core::Error err) { CloseWithError(conn, err); };
  // Reads at least once into buf[end..]; false on EOF or error (the connection is closed).
  auto fill = [&]() -> bool {
    for (;;) {
      const ssize_t n = ::recv(conn->fd, buf.data() + end, buf.size() - end, 0);
      if (n > 0) {
        end += static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        fail(core::Error::New("EOF"));
      } else {
        fail(core::Error::New("read tcp4 " + conn->peer + ": " + ErrnoText(errno)));
      }
      return false;
    }
  };
  // Makes `need` bytes available from begin, moving what is there to the front first.
  auto want = [&](size_t need) -> bool {
    // The callers need at most 8 bytes, far below the buffer's size, so moving the data to the
    // front leaves room to read.
    if (end - begin >= need) return true;
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    while (end < need) {
      if (!fill()) return false;
    }
    return true;
  };

  std::vector<std::pair<uint32_t, std::string>> ready;
  for (;;) {
    if (!want(4)) return;
    const uint32_t word = GetU32(buf.data() + begin);
    const bool duplex = (word & kDuplexBit) != 0;
    const uint32_t length = word & kMaxBody;
    const size_t header = duplex ? 8 : 4;
    // The length comes from the peer, so it is checked before memory is allocated for the body.
    if (length > limit) {
      fail(core::Error::New("packet of " + std::to_string(length) + " bytes exceeds the limit of " +
                            std::to_string(limit)));
      return;
    }
    if (!want(header)) return;
    const uint32_t id = duplex ? GetU32(buf.data() + begin + 4) : 0;
    begin += header;

    std::string body;
    if (end - begin >= length) {
      body.assign(buf.data() + begin, length);
      begin += length;
    } else {
      // Larger than what is buffered: read the rest straight into the body.
      body.resize(length);
      size_t have = end - begin;
      std::memcpy(body.data(), buf.data() + begin, have);
      begin = end = 0;
      while (have < length) {
        const ssize_t n = ::recv(conn->fd, body.data() + have, length - have, 0);
        if (n > 0) {
          have += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          fail(core::Error::New(n == 0 ? std::string("EOF")
                                       : "read tcp4 " + conn->peer + ": " + ErrnoText(errno)));
          return;
        }
      }
    }
    // A packet without an id matches no request, yet its body had to be read to reach the next
    // header.
    if (duplex) ready.emplace_back(id, std::move(body));
    // Answers already buffered are handed over together, in one pass of the limiter's lock.
    if (!ready.empty() &&
        (ready.size() >= 256 || !PacketBuffered(buf.data() + begin, end - begin))) {
      HandOver(ready);
    }
  }
}

// Matching and slot release share one hold of mu, while Finish runs after it so that woken threads
// do not contend for the lock. The waiter pointers moved into found keep their objects alive until
// then.
void FullDuplexTCPClient::HandOver(std::vector<std::pair<uint32_t, std::string>>& ready) {
  std::vector<std::pair<std::shared_ptr<Waiter>, std::string>> found;
  found.reserve(ready.size());
  {
    std::lock_guard lk(shared_->mu);
    for (auto& [id, body] : ready) {
      auto it = shared_->answers.find(id);
      if (it == shared_->answers.end()) continue;  // timed out or unknown: dropped
      found.emplace_back(std::move(it->second), std::move(body));
      shared_->answers.erase(it);
      ReleaseSlotLocked();
    }
  }
  ready.clear();
  for (auto& [w, body] : found) w->Finish(std::move(body), {});
}

}  // namespace vesk
