#include "clients/prop/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "clients/prop/messages.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/xlog.h"

namespace prop {

const core::Error ErrSocketClosed = core::Error::New("socket has closed");
const core::Error ErrSendQueueFull = core::Error::New("send queue full");

namespace {

constexpr int kHandlerThreads = 4;
// Messages waiting per awake handler before the receive loop wakes another.
constexpr std::size_t kBacklogPerHandler = 2;
constexpr std::size_t kHandlerQueueSize = 1024;
// A handled message keeps its body buffer for the next one only up to this capacity; larger
// ones are given up, or every slot of the handler queue could end up holding one.
constexpr std::size_t kKeepBodyCapacity = 64 * 1024;
constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kMaxWriteBatch = 64;

core::Error Wrap(std::string_view message, const core::Error& cause) {
  return core::Error::New(text::Sprintf("%s: %s", message, cause.Text()));
}

core::Error Errno(std::string_view what, int err) {
  return core::Error::New(text::Sprintf("%s: %s", what, std::strerror(err)));
}

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return text::Sprintf("%s:%d", std::string_view(host), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return text::Sprintf("[%s]:%d", std::string_view(host), ntohs(in6->sin6_port));
  }
  return "?";
}

// Splits "host:port" (the port after the last colon; "[v6]:port" accepted).
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !port.empty();
}

// Reads whole byte ranges from a connection through a buffer, so that small header reads do
// not cost a system call each. Owned by the receive loop.
class ConnReader final : public Reader {
 public:
  explicit ConnReader(int fd) : fd_(fd), buf_(kReadBufferSize) {}

  // True when bytes already read wait in the buffer (more of the peer's burst).
  bool Buffered() const { return pos_ < end_; }

  core::Error ReadFull(uint8_t* p, std::size_t n) override {
    const std::size_t want = n;
    while (n > 0) {
      if (pos_ == end_) {
        if (n >= buf_.size()) {  // large reads go straight to the caller's memory
          ssize_t r = ::read(fd_, p, n);
          if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
          }
          if (auto err = Failed(r, n < want)) return err;
          continue;
        }
        ssize_t r = ::read(fd_, buf_.data(), buf_.size());
        if (r <= 0) {
          if (auto err = Failed(r, n < want)) return err;
          continue;
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(r);
      }
      std::size_t take = std::min(n, end_ - pos_);
      std::memcpy(p, buf_.data() + pos_, take);
      pos_ += take;
      p += take;
      n -= take;
    }
    return {};
  }

 private:
  // The error for a read that returned r <= 0; none when the read should be retried.
  core::Error Failed(ssize_t r, bool partial) {
    if (r == 0) return partial ? ErrUnexpectedEOF : ErrEOF;
    if (errno == EINTR) return {};
    return Errno("read", errno);
  }

  int fd_;
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::Now().time_since_epoch())
      .count();
}

// ---- TcpConn ----

TcpConn::TcpConn(int fd) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ >= 0 && ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    remote_ = AddrText(reinterpret_cast<sockaddr*>(&ss));
  }
}
TcpConn::TcpConn(TcpConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), remote_(std::move(o.remote_)) {}
TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    remote_ = std::move(o.remote_);
  }
  return *this;
}
TcpConn::~TcpConn() { Close(); }
void TcpConn::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}
void TcpConn::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// ---- Dial ----

core::Error SetConn(TcpConn& conn, Config& config) {
  int rcv =
      static_cast<int>(config.TcpReadBufSize > 0 ? config.TcpReadBufSize : kDefaultTcpBufSize);
  int snd =
      static_cast<int>(config.TcpWriteBufSize > 0 ? config.TcpWriteBufSize : kDefaultTcpBufSize);
  if (::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) {
    return Wrap("failed to set conn params", Errno("setsockopt", errno));
  }
  // Linger stays at the system default: close returns at once, unsent data is still delivered.
  int on = 1;
  (void)::setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(conn.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return {};
}

core::Result<TcpConn> Dial(Config& config) {
  std::string host, port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (!SplitHostPort(config.Addr, host, port)) {
    return Wrap("failed to resolve center address",
                core::Error::New(text::Sprintf("address %s: missing port", config.Addr)));
  }
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Wrap("failed to resolve center address", core::Error::New(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  const std::string target = AddrText(res->ai_addr);
  auto dial_error = [&](core::Error cause) {
    return Wrap(text::Sprintf("failed to dial addr: %s", target), cause);
  };

  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return dial_error(Errno("socket", errno));
  TcpConn guard(fd);
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return dial_error(Errno("connect", errno));
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = core::SteadyNow() + kDialTimeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::SteadyNow());
      if (left.count() <= 0) return dial_error(core::Error::New("i/o timeout"));
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) return dial_error(Errno("poll", errno));
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return dial_error(Errno("connect", err));
  }
  // Back to blocking mode: the loops block in read and write.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  TcpConn conn(guard.Release());  // connected now: the peer's address is known
  if (auto err = SetConn(conn, config)) return err;
  return conn;
}

// ---- Socket ----

// The bounded queue of encoded frames, in the order they leave. One thread at a time is the
// writer (`writing`): a caller that found no writer, or the send loop once a caller's write
// would have blocked (`loop_turn`). The writer takes frames from the head without the lock
// held while it writes; other callers only add at the tail meanwhile.
struct Socket::FrameQueue {
  explicit FrameQueue(std::size_t capacity) : ring(capacity) {}
  std::mutex mu;
  std::condition_variable not_empty;  // the send loop: loop_turn or the end
  std::condition_variable not_full;
  std::vector<Bytes> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  std::size_t head_written = 0;  // bytes of ring[head] already written
  bool writing = false;
  bool loop_turn = false;
  int producers_waiting = 0;
  // The send loop, ending, waits for a caller's write to finish before it frees the frames.
  std::condition_variable writer_done;
  bool end_waits = false;

  // Gives up `writing`, with the lock held.
  void EndWrite() {
    writing = false;
    if (end_waits) writer_done.notify_all();
  }
};

// Decoded messages waiting for a handler thread. Slots keep their storage between messages.
//
// A handler that finds the queue empty sleeps; the receive loop wakes a sleeper only when no
// handler is awake, or when the messages waiting outnumber what the awake ones will soon take.
// Waking one for every message would cost a wake-up per message, and would have the woken
// threads queue for the lock only to find the message taken by a handler that was awake.
struct Socket::HandlerQueue {
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::vector<Message> ring = std::vector<Message>(kHandlerQueueSize);
  std::size_t head = 0;
  std::size_t size = 0;
  bool stopped = false;
  int sleeping = 0;  // handlers waiting and not yet woken
  int wakeups = 0;   // wake-ups given and not yet taken by a handler
  int producer_waiting = 0;

  // Called by the receive loop with `mu` held, after adding a message: true when it is to
  // wake a sleeping handler (then counted as awake already).
  bool WakeOne() {
    const int awake = kHandlerThreads - sleeping;
    if (sleeping == 0 ||
        (awake > 0 && size <= static_cast<std::size_t>(awake) * kBacklogPerHandler))
      return false;
    --sleeping;
    ++wakeups;
    return true;
  }
  // Called by a handler with `mu` held: waits for a message or the stop.
  void Await(std::unique_lock<std::mutex>& lock) {
    while (size == 0 && !stopped) {
      ++sleeping;
      not_empty.wait(lock, [&] { return wakeups > 0 || stopped; });
      if (wakeups > 0) {
        --wakeups;  // the waker counted this handler awake
      } else {
        --sleeping;
      }
    }
  }
};

namespace {
// cv.wait(lock, pred) that counts itself in `waiting` meanwhile.
template <class Pred>
void CountedWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int& waiting,
                 Pred pred) {
  if (pred()) return;
  ++waiting;
  cv.wait(lock, pred);
  --waiting;
}
// The same with a deadline; false when it passed with `pred` still false.
template <class Pred>
bool CountedWaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int& waiting,
                      std::chrono::steady_clock::time_point deadline, Pred pred) {
  if (pred()) return true;
  ++waiting;
  bool ok = deadline == std::chrono::steady_clock::time_point::max()
                ? (cv.wait(lock, pred), true)
                : core::WaitUntil(cv, lock, deadline, pred);
  --waiting;
  return ok;
}
}  // namespace

Socket::Socket(TcpConn conn, Config& config, std::string name)
    : name_(std::move(name)), conn_(std::move(conn)) {
  if (config.MaxConcurrentRequests == 0)
    config.MaxConcurrentRequests = kDefaultMaxConcurrentRequests;
  sending_ = std::make_unique<FrameQueue>(
      static_cast<std::size_t>(std::max<int64_t>(1, config.MaxConcurrentRequests)));
  received_ = std::make_unique<HandlerQueue>();
  hb_msg_ = Message(kMsgHeartbeat);
  hb_interval_ = std::chrono::seconds(config.Heartbeat);
  last_answer_.store(core::SteadyNow().time_since_epoch().count(), std::memory_order_relaxed);
  start_ms_.store(NowMs());
  handlers_[kMsgHeartbeat] = {[this](Socket&, const Message& m) { return OnHeartbeatAnswer(m); },
                              RunOn::kReceiveLoop};
}

Socket::~Socket() {
  Close(true);
  Join();
}

void Socket::RegisterHandler(uint16_t message_id, Handler handler, RunOn where) {
  handlers_[message_id] = {std::move(handler), where};
}
void Socket::SetCloseHandle(CloseHandler handler) { close_handler_ = std::move(handler); }
void Socket::SetHeartbeatInterval(std::chrono::milliseconds interval) { hb_interval_ = interval; }

void Socket::Run() {
  send_thread_ = std::thread([this] { SendLoop(); });
  recv_thread_ = std::thread([this] { RecvLoop(); });
  heartbeat_thread_ = std::thread([this] { HeartbeatLoop(); });
  // Handler threads only for handlers that want them.
  const bool pooled = std::any_of(handlers_.begin(), handlers_.end(), [](const auto& h) {
    return h.second.where != RunOn::kReceiveLoop;
  });
  for (int i = 0; pooled && i < kHandlerThreads; ++i)
    handler_threads_.emplace_back([this] { HandlerLoop(); });
}

core::Error Socket::Send(Message& message, std::chrono::steady_clock::time_point deadline,
                         Writer writer) {
  if (IsClosed() || send_done_.load()) return ErrSocketClosed;
  Bytes frame = SharedBuffers().Get();
  Encode(message, frame);
  auto& q = *sending_;
  std::unique_lock lock(q.mu);
  const auto refused = [&] { return IsClosed() || send_done_.load(); };
  if (!CountedWaitUntil(q.not_full, lock, q.producers_waiting, deadline,
                        [&] { return q.size < q.ring.size() || refused(); })) {
    lock.unlock();
    SharedBuffers().Put(std::move(frame));
    return ErrSendQueueFull;
  }
  if (refused()) {
    lock.unlock();
    SharedBuffers().Put(std::move(frame));
    return ErrSocketClosed;
  }
  q.ring[(q.head + q.size) % q.ring.size()] = std::move(frame);
  ++q.size;
  if (q.writing) return {};  // the writer takes it with the frames before it
  q.writing = true;
  if (writer == Writer::kSendLoop) {
    q.loop_turn = true;
    lock.unlock();
    q.not_empty.notify_one();
    return {};
  }
  // A failed write drops the connection; the frame counts as handed over, like any other.
  (void)WriteQueued(lock, false);
  return {};
}

// Called with `lock` held and `writing` owned: writes the queue until it is empty, the socket
// closes or a write fails (each gives up `writing`), or the kernel would block a non-blocking
// writer (then `writing` passes to the send loop).
Socket::Wrote Socket::WriteQueued(std::unique_lock<std::mutex>& lock, bool blocking) {
  auto& q = *sending_;
  iovec iov[kMaxWriteBatch];
  while (q.size > 0) {
    if (IsClosed()) {
      q.EndWrite();
      return Wrote::kAll;
    }
    // One sendmsg for up to kMaxWriteBatch frames; producers only touch slots past them.
    const std::size_t n = std::min(q.size, kMaxWriteBatch);
    for (std::size_t i = 0; i < n; ++i) {
      Bytes& b = q.ring[(q.head + i) % q.ring.size()];
      const std::size_t skip = i == 0 ? q.head_written : 0;
      iov[i] = {b.data() + skip, b.size() - skip};
    }
    lock.unlock();
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = n;
    ssize_t w;
    do {
      w = ::sendmsg(conn_.fd(), &mh, MSG_NOSIGNAL | (blocking ? 0 : MSG_DONTWAIT));
    } while (w < 0 && errno == EINTR);
    const int err = errno;
    lock.lock();
    if (w < 0 && (err == EAGAIN || err == EWOULDBLOCK) && !blocking) {
      q.loop_turn = true;
      lock.unlock();
      q.not_empty.notify_one();
      lock.lock();
      return Wrote::kWouldBlock;
    }
    if (w < 0) {
      lock.unlock();
      WriteFailed(Errno("write", err));
      lock.lock();
      q.EndWrite();
      return Wrote::kFailed;
    }
    auto left = static_cast<std::size_t>(w);
    std::size_t popped = 0;
    while (popped < n && left >= iov[popped].iov_len) {
      left -= iov[popped].iov_len;
      SharedBuffers().Put(std::move(q.ring[q.head]));
      q.head = (q.head + 1) % q.ring.size();
      --q.size;
      q.head_written = 0;
      ++popped;
    }
    q.head_written += left;
    if (popped > 0 && q.producers_waiting > 0) q.not_full.notify_all();
  }
  q.EndWrite();
  return Wrote::kAll;
}

// Reading fails next, which drops the connection; senders are refused from now on.
void Socket::WriteFailed(const core::Error& err) {
  xlog::L().Errorf("failed to send data: %s", err.Text());
  send_done_.store(true);
  conn_.Shutdown();
  { std::lock_guard lock(sending_->mu); }  // the send loop is asleep or sees send_done_
  sending_->not_empty.notify_all();
  sending_->not_full.notify_all();
}

void Socket::SendLoop() {
  auto& q = *sending_;
  {
    std::unique_lock lock(q.mu);
    for (;;) {
      q.not_empty.wait(lock, [&] {
        return q.loop_turn || recv_done_.load() || send_done_.load() || IsClosed();
      });
      if (recv_done_.load() || send_done_.load() || IsClosed()) break;
      q.loop_turn = false;
      if (WriteQueued(lock, true) == Wrote::kFailed) break;
    }
    // A caller may still be writing from the queue's frames: they are freed after it.
    q.end_waits = true;
    q.writer_done.wait(lock, [&] { return !q.writing || q.loop_turn; });
    // Frames still queued are never written.
    while (q.size > 0) {
      SharedBuffers().Put(std::move(q.ring[q.head]));
      q.head = (q.head + 1) % q.ring.size();
      --q.size;
    }
    q.head_written = 0;
  }
  send_done_.store(true);
  q.not_full.notify_all();
}

void Socket::RecvLoop() {
  ConnReader reader(conn_.fd());
  Decoder decoder;
  Message message;
  auto& q = *received_;
  for (;;) {
    if (core::Error err = decoder.Decode(reader, message)) {
      if (send_done_.load() || IsClosed()) {
        // The connection was already being taken down: nothing to report.
      } else if (decoder.IsEOF()) {
        xlog::L().Warnf("%s closed, remote addr %s", name_, conn_.RemoteAddr());
      } else {
        xlog::L().Errorf("%s", err.Text());
      }
      break;
    }
    auto it = handlers_.find(message.GetMessageID());
    if (it == handlers_.end()) continue;  // unknown ids are dropped silently
    if (it->second.where == RunOn::kReceiveLoop ||
        (it->second.where == RunOn::kReceiveLoopWhenAlone && !reader.Buffered())) {
      HandleOne(it->second, message);
      if (message.MutableBody().capacity() > kKeepBodyCapacity) message.SetBody(Bytes());
      continue;
    }
    std::unique_lock lock(q.mu);
    CountedWait(q.not_full, lock, q.producer_waiting,
                [&] { return q.size < q.ring.size() || q.stopped; });
    if (q.stopped) break;
    std::swap(q.ring[(q.head + q.size) % q.ring.size()], message);
    ++q.size;
    const bool wake = q.WakeOne();
    lock.unlock();
    if (wake) q.not_empty.notify_one();
  }
  {
    std::lock_guard lock(done_mu_);
    recv_done_.store(true);
  }
  done_cv_.notify_all();
  sending_->not_empty.notify_all();
  Close(false);
}

void Socket::HandlerLoop() {
  auto& q = *received_;
  Message message;
  for (;;) {
    {
      std::unique_lock lock(q.mu);
      q.Await(lock);
      if (q.stopped) return;
      std::swap(message, q.ring[q.head]);
      q.head = (q.head + 1) % q.ring.size();
      --q.size;
      if (q.producer_waiting > 0) {
        lock.unlock();
        q.not_full.notify_one();
      }
    }
    HandleOne(handlers_.at(message.GetMessageID()), message);
    if (message.MutableBody().capacity() > kKeepBodyCapacity) message.SetBody(Bytes());
  }
}

void Socket::HandleOne(const Entry& handler, const Message& message) {
  const uint16_t id = message.GetMessageID();
  try {
    if (auto err = handler.fn(*this, message)) xlog::L().Errorf("[%d] %s", id, err.Text());
  } catch (const std::exception& e) {
    xlog::L().Errorf("[%d] handler error: %v", id, std::string_view(e.what()));
  } catch (...) {
    xlog::L().Errorf("[%d] handler error: %v", id, std::string_view("unknown failure"));
  }
}

void Socket::Close(bool requested) {
  bool expected = false;
  {
    std::lock_guard lock(done_mu_);
    if (!closed_.compare_exchange_strong(expected, true)) return;
  }
  if (close_handler_) close_handler_(*this, requested);
  done_cv_.notify_all();  // stops the heartbeat ticker
  { std::lock_guard lock(sending_->mu); }
  sending_->not_empty.notify_all();
  sending_->not_full.notify_all();
  {
    std::lock_guard lock(received_->mu);
    received_->stopped = true;
  }
  received_->not_empty.notify_all();
  received_->not_full.notify_all();
  conn_.Shutdown();
}

void Socket::WaitClosed() {
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [&] { return recv_done_.load(); });
}

void Socket::Join() {
  std::call_once(join_once_, [this] {
    for (auto* t : {&send_thread_, &recv_thread_, &heartbeat_thread_}) {
      if (t->joinable()) t->join();
    }
    for (auto& t : handler_threads_) t.join();
    handler_threads_.clear();
    conn_.Close();
  });
}

void Socket::HeartbeatLoop() {
  if (hb_interval_.count() < 1) return;
  auto next = core::SteadyNow() + hb_interval_;
  for (;;) {
    {
      std::unique_lock lock(done_mu_);
      if (core::WaitUntil(done_cv_, lock, next, [&] { return IsClosed(); })) return;
    }
    next += hb_interval_;
    HeartbeatStep();
  }
}

void Socket::HeartbeatStep() {
  if (IsClosed() || hb_sent_.exchange(true)) return;
  hb_msg_.UnFilled();
  int64_t now = NowMs();
  uint32_t ts = static_cast<uint32_t>(now - start_ms_.load());
  if (ts > 4000000000u) {
    start_ms_.store(now);
    ts = 0;
  }
  Bytes& body = hb_msg_.MutableBody();
  body.clear();
  WriteHeartbeat(body, ts, delay_.load());
  core::Error err = Send(hb_msg_, core::SteadyNow() + hb_interval_);
  hb_sent_.store(false);
  if (err) xlog::L().Errorf("send heartbeat error: %s", err.Text());
}

core::Error Socket::OnHeartbeatAnswer(const Message& message) {
  auto echo = ReadHeartbeatEcho(message.GetBody());
  // The text keeps the form of the handler-failure line ("[65535] handler error: ...").
  if (!echo) return core::Error::New("handler error: " + echo.error().Text());
  delay_.store(static_cast<uint32_t>(NowMs() - start_ms_.load() - *echo));
  last_answer_.store(core::SteadyNow().time_since_epoch().count(), std::memory_order_relaxed);
  hb_sent_.store(false);
  return {};
}

}  // namespace prop
