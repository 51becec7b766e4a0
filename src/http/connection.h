// One client connection of the server, the I/O thread it lives on, and what the connections of
// one server share (internal to the http library).
//
// Time-outs: every connection carries one deadline (the end of the wait for a request, of its
// reading, or of an answer's writing), and its I/O thread's sweep closes it once past it. That
// costs one store per step, instead of arming and cancelling a timer around every read and
// write.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>

#include "http/http.h"
#include "http/worker_pool.h"

namespace http {

namespace internal {

inline constexpr int64_t kNever = INT64_MAX;

// How long a connection that is being closed after an error answer keeps reading (and
// discarding) what the client still sends, so that the answer is not lost to a reset.
inline constexpr std::chrono::milliseconds kLingerTime{1000};

// Milliseconds of the steady clock.
int64_t NowMs();

// True at most once a second per `last`, so that a flood of one event cannot flood the log.
bool ShouldLog(std::atomic<int64_t>& last);

}  // namespace internal

class Connection;

// One I/O thread: its io_context, the connections that live on it, and their deadline sweep.
// Declaration order matters: the io_context goes before the list and its lock are destroyed,
// since destroying it destroys the connections it still holds.
struct IoThread {
  std::mutex mu;               // guards the list; connections leave it from any thread
  Connection* head = nullptr;  // intrusive list of this thread's connections
  boost::asio::io_context ioc{1};
  boost::asio::steady_timer sweep{ioc};
};

// What the connections of one server share. Owned by the server; outlives its connections.
struct ConnectionShared {
  ConnectionShared(Options o, const Router& r) : options(std::move(o)), router(r) {}

  Options options;
  const Router& router;
  std::unique_ptr<WorkerPool> pool;  // set while the server runs
  // Open connections: counted by the acceptor when it admits one, so that a burst of accepts
  // cannot pass the limit before the connections start on their threads.
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> draining{false};  // Drain began: no connection waits for a request
  std::atomic<int64_t> last_busy_log{0};
};

// One client connection; lives on one I/O thread. Between reading a request and writing its
// answer, the handler may run on a worker, during which the connection has no I/O pending; the
// worker then writes the answer and starts the next read itself. At any time exactly one thread
// runs a step of a connection; `mu_` orders the sweep's closing against a step starting I/O.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;

  // Takes over one count of `server.connections`, made when the socket was admitted.
  Connection(tcp::socket socket, IoThread& io, ConnectionShared& server);
  ~Connection();

  // Starts reading the first request.
  void Start();
  // Called by the sweep, on the I/O thread: closes the connection when past its deadline.
  void Expire(int64_t now);
  // Called when the server stops, after its I/O threads have ended: ends a worker's wait for
  // the connection's next request at once.
  void ShutDown();
  // Called on the I/O thread once the server drains: closes the connection when it waits for a
  // request; one serving a request closes after its answer.
  void Drain();

  boost::asio::io_context& IoContext() const { return io_.ioc; }

  // Since when the connection has been waiting for its next request, kept alive after an
  // answer, with nothing of that request read; kNever when it is not. Any thread.
  int64_t IdleSince() const { return idle_since_.load(std::memory_order_relaxed); }
  // Takes the connection out of the server's count of open connections, so that another can
  // be admitted in its place; false when it was taken out already. Then post Evict to its I/O
  // thread. Any thread.
  bool Uncount();
  // On the I/O thread, after Uncount: closes the connection if it is still idle between
  // requests; one that has begun a request meanwhile is counted again and kept.
  void Evict();

  Connection* next_ = nullptr;  // io_.mu
  Connection* prev_ = nullptr;  // io_.mu

 private:
  enum class Next { kReady, kNotYet, kHandled };

  void NewParser();
  void Read();
  void OnReadSome(const boost::beast::error_code& ec, std::size_t n);
  void OnRead(const boost::beast::error_code& ec, std::size_t n);
  bool CheckFraming();
  void SendContinue();
  void Process(bool on_worker, bool handler_pending);
  bool Prepare();
  bool RouteRequest();
  void RefuseFormOverLimit();
  bool CallHandler();
  bool SendAnswer();
  void OnWrite(const boost::beast::error_code& ec);
  void ResetForNext();
  Next AwaitNext();
  void Fail(unsigned status);
  void Linger();
  void Close();
  bool Unread();  // bytes from the client wait in the socket
  void SetDeadline(int64_t at) { deadline_.store(at, std::memory_order_relaxed); }
  // Puts the descriptor in blocking mode (a worker's waits) or back in the non-blocking mode
  // that asio's asynchronous operations need.
  void SetBlocking(bool on);

  // The parser's fields (method, target, header lines) come from an arena of the connection,
  // emptied for each request: a request costs no allocation for them.
  using FieldAllocator = std::pmr::polymorphic_allocator<char>;
  using Parser =
      boost::beast::http::request_parser<boost::beast::http::string_body, FieldAllocator>;

  tcp::socket socket_;
  IoThread& io_;
  ConnectionShared& server_;
  std::mutex mu_;
  std::atomic<int64_t> deadline_{internal::kNever};
  std::atomic<int64_t> idle_since_{internal::kNever};
  std::atomic<bool> counted_{true};  // in the server's count of open connections
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  // 1 KiB: a request's method, target and some ten header lines; a larger one takes more from
  // the heap, given back when its parser goes.
  alignas(std::max_align_t) std::byte field_space_[1024];
  std::pmr::monotonic_buffer_resource field_arena_{field_space_, sizeof field_space_};
  std::optional<Parser> parser_;  // after the arena: destroyed before it
  std::string body_store_;        // the body string, kept between requests for its capacity
  Context ctx_;
  const Handler* handler_ = nullptr;
  std::string out_;
  bool answered_ = false;       // a request has been answered: the connection is kept alive
  bool started_ = false;        // bytes of the current request have arrived
  bool continue_sent_ = false;  // "100 Continue" written for the current request
  bool framing_checked_ = false;
  bool keep_alive_ = true;
  bool close_after_write_ = false;
  bool linger_after_write_ = false;
  bool blocking_ = false;   // the descriptor is in blocking mode (a worker owns the connection)
  bool idle_wait_ = false;  // mu_: waiting for a request that has not begun
  std::chrono::steady_clock::time_point arrived_;  // the current request was parsed
  int64_t read_deadline_ = internal::kNever;
  char scratch_[1024];
};

}  // namespace http
