// The prop server connection: settings, dialling, and `Socket`, one TCP connection with its
// send, receive and heartbeat loops.
//
// A Socket owns its connection and its threads. `Send` queues a frame; when no one is writing,
// the caller writes the queue itself without blocking, or leaves it to the send loop, which
// writes whatever has been queued by the time it runs in one go. When the kernel's buffer is
// full the send loop writes the rest, blocking. Frames leave in the order they were queued.
// `Run` starts the send loop, the receive loop (decodes frames; quick handlers run on it, the
// others on the socket's handler threads, so a slow handler never stalls reading) and the
// heartbeat loop. `Close` acts once, from any thread; it runs the close handler, stops the
// loops and shuts the connection. `Join` (and the destructor) wait for every thread; they must
// not run on one of the socket's own threads.
//
// Thread-safe after `Run`; RegisterHandler, SetCloseHandle and SetHeartbeatInterval are for
// set-up, before `Run`. Handlers must not join the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clients/prop/framing.h"
#include "core/error.h"
#include "core/record.h"

namespace prop {

// Connection settings. Zero (or below 1) means the default, written back by the step that
// applies it: NewClient for the three durations, NewSocket for the queue size, and the socket
// options at the moment of use for the buffer sizes.
struct Config {
  std::string Addr{};                 // host:port of the prop server
  int64_t MaxConcurrentRequests = 0;  // frames waiting to be written; default 2048
  int64_t Heartbeat = 0;              // seconds between heartbeats; default 10
  int64_t RequestTimeout = 0;         // seconds a call waits for its answer; default 7
  int64_t RetryConnInterval = 0;      // seconds between reconnection attempts; default 5
  int64_t TcpReadBufSize = 0;         // socket receive buffer in bytes; default 8,388,608
  int64_t TcpWriteBufSize = 0;        // socket send buffer in bytes; default 8,388,608

  static constexpr std::string_view kTypeName = "prop.Config";
  static constexpr auto fields = std::tuple{
      core::Field{"Addr", &Config::Addr, "addr"},
      core::Field{"MaxConcurrentRequests", &Config::MaxConcurrentRequests,
                  "max_concurrent_requests"},
      core::Field{"Heartbeat", &Config::Heartbeat, "heartbeat"},
      core::Field{"RequestTimeout", &Config::RequestTimeout, "request_timeout"},
      core::Field{"RetryConnInterval", &Config::RetryConnInterval, "retry_conn_interval"},
      core::Field{"TcpReadBufSize", &Config::TcpReadBufSize, "tcp_read_buf_size"},
      core::Field{"TcpWriteBufSize", &Config::TcpWriteBufSize, "tcp_write_buf_size"}};
};

inline constexpr int64_t kDefaultMaxConcurrentRequests = 2048;
inline constexpr int64_t kDefaultHeartbeat = 10;
inline constexpr int64_t kDefaultRequestTimeout = 7;
inline constexpr int64_t kDefaultRetryConnInterval = 5;
inline constexpr int64_t kDefaultTcpBufSize = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kDialTimeout{5};

// One connected TCP stream (a file descriptor). Move-only; closes on destruction.
class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(int fd);
  TcpConn(TcpConn&& o) noexcept;
  TcpConn& operator=(TcpConn&& o) noexcept;
  ~TcpConn();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& RemoteAddr() const { return remote_; }
  // Ends both directions so that blocked reads and writes return; the descriptor stays open.
  void Shutdown();
  void Close();
  // Gives up the descriptor without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string remote_;
};

// Resolves `config.Addr` and connects within five seconds, then applies SetConn.
core::Result<TcpConn> Dial(Config& config);

// Socket options: buffer sizes (failure is an error), then linger left at the system default,
// no delay, keep-alive on (failures of these ignored).
core::Error SetConn(TcpConn& conn, Config& config);

class Socket {
 public:
  // A message handler; an error is logged as "[%d] %s".
  using Handler = std::function<core::Error(Socket&, const Message&)>;
  // Runs once, inside the first Close. `requested` is true for a close the owner asked for
  // (no reconnection), false when the connection dropped.
  using CloseHandler = std::function<void(Socket&, bool requested)>;

  // Applies the MaxConcurrentRequests default to `config`. `name` appears in log lines.
  Socket(TcpConn conn, Config& config, std::string name = {});
  ~Socket();  // Close and Join
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Where a handler runs: on one of the socket's handler threads, or on the receive loop itself
  // (for quick handlers: no hop to another thread, but reading waits while it runs), or on the
  // receive loop only for a message that arrived alone, the others of a burst going to the
  // handler threads so that the burst's handlers run side by side.
  enum class RunOn { kHandlerThread, kReceiveLoop, kReceiveLoopWhenAlone };
  void RegisterHandler(uint16_t message_id, Handler handler, RunOn where = RunOn::kHandlerThread);
  void SetCloseHandle(CloseHandler handler);
  void SetHeartbeatInterval(std::chrono::milliseconds interval);  // below 1 ms: no heartbeats

  // Who writes a queued frame when no one is writing: the caller itself at once, or the send
  // loop, which by the time it runs writes the frames of other callers with it in one go.
  enum class Writer { kCaller, kSendLoop };
  // Encodes `message` into a pooled buffer and queues it, waiting while the queue is full but
  // not past `deadline` (then ErrSendQueueFull); then, unless another thread is writing the
  // queue, `writer` writes it. The caller never blocks in the kernel: when the kernel's buffer
  // is full the send loop writes the rest. A closed socket, or one whose writes have failed,
  // refuses with ErrSocketClosed.
  core::Error Send(
      Message& message,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      Writer writer = Writer::kCaller);

  void Run();
  void Close(bool requested = false);
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Waits until the receive loop has ended.
  void WaitClosed();
  void Join();

  // The heartbeat's last measured round trip, in milliseconds.
  uint32_t HeartbeatDelay() const { return delay_.load(std::memory_order_relaxed); }
  // When the last heartbeat answer came (core::SteadyNow), or when the socket was made if none
  // has come yet: a peer that stops answering shows as an age that grows past the interval.
  std::chrono::steady_clock::time_point LastHeartbeatAnswer() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_answer_.load(std::memory_order_relaxed)));
  }

 private:
  struct FrameQueue;
  struct HandlerQueue;

  void SendLoop();
  void RecvLoop();
  void HeartbeatLoop();
  void HandlerLoop();
  struct Entry {
    Handler fn;
    RunOn where = RunOn::kHandlerThread;
  };
  enum class Wrote { kAll, kWouldBlock, kFailed };
  Wrote WriteQueued(std::unique_lock<std::mutex>& lock, bool blocking);
  void WriteFailed(const core::Error& err);
  void HandleOne(const Entry& handler, const Message& message);
  void HeartbeatStep();
  core::Error OnHeartbeatAnswer(const Message& message);

  const std::string name_;
  TcpConn conn_;
  std::unordered_map<uint16_t, Entry> handlers_;
  CloseHandler close_handler_;

  std::unique_ptr<FrameQueue> sending_;
  std::unique_ptr<HandlerQueue> received_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> recv_done_{false};
  std::atomic<bool> send_done_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;  // recv_done_, closed_ and the heartbeat ticker

  // Heartbeat state: owned by the heartbeat loop and the heartbeat answer handler.
  Message hb_msg_;
  std::chrono::milliseconds hb_interval_;
  std::atomic<int64_t> start_ms_;
  std::atomic<uint32_t> delay_{0};
  std::atomic<bool> hb_sent_{false};
  std::atomic<std::chrono::steady_clock::rep> last_answer_{0};  // see LastHeartbeatAnswer

  std::thread send_thread_;
  std::thread recv_thread_;
  std::thread heartbeat_thread_;
  std::vector<std::thread> handler_threads_;
  std::once_flag join_once_;
};

// The error with which a closed socket refuses a frame.
extern const core::Error ErrSocketClosed;
// The frame queue stayed full until the sender's deadline.
extern const core::Error ErrSendQueueFull;

// Milliseconds since the Unix epoch.
int64_t NowMs();

}  // namespace prop
