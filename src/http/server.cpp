// The server: an acceptor, one io_context per I/O thread, a connection per client socket, and
// the worker pool that runs routed handlers.
//
// Time-outs: every connection carries one deadline (the end of the wait for a request, of its
// reading, or of an answer's writing), and each I/O thread sweeps its connections a few times
// per shortest time-out, closing those past their deadline. That costs one store per step,
// instead of arming and cancelling a timer around every read and write.
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/logs.h"
#include "http/http.h"
#include "http/worker_pool.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a connection that is being closed after an error answer keeps reading (and
// discarding) what the client still sends, so that the answer is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr int64_t kNever = INT64_MAX;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}
// Buffers grown by one large request are given back once it has been answered.
constexpr std::size_t kKeepCapacity = 64 << 10;

int CpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string_view Reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default: {
      beast::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
      return {r.data(), r.size()};
    }
  }
}

// The Date header's value, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local time_t cached = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  time_t now = time(nullptr);
  if (now != cached) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return {buf, len};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path into `out`; false on a malformed escape.
bool DecodePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

void AppendNumber(std::string& out, std::size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

class Connection;

// One I/O thread: its io_context, the connections that live on it, and their deadline sweep.
// Declaration order matters: the io_context goes before the list and its lock are destroyed,
// since destroying it destroys the connections it still holds.
struct IoThread {
  std::mutex mu;               // guards the list; connections leave it from any thread
  Connection* head = nullptr;  // intrusive list of this thread's connections
  asio::io_context ioc{1};
  asio::steady_timer sweep{ioc};
};

struct Server::Impl {
  Impl(Options o, const Router& r) : options(std::move(o)), router(r) {}

  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket, IoThread& owner);
  void Sweep(IoThread& io);
  // Logs at most once a second, so that a flood of refused connections cannot flood the log.
  bool ShouldLog(std::atomic<int64_t>& last);

  Options options;
  const Router& router;
  std::chrono::milliseconds sweep_interval{1000};
  std::vector<std::unique_ptr<IoThread>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_retry;
  std::unique_ptr<WorkerPool> pool;
  std::size_t next_io = 0;
  std::atomic<std::size_t> connections{0};
  std::atomic<uint16_t> port{0};
  std::atomic<int64_t> last_limit_log{0};
  std::atomic<int64_t> last_accept_log{0};

  std::mutex mu;
  std::condition_variable stopped_cv;
  bool running = false;
};

// One client connection; lives on one I/O thread. Between reading a request and writing its
// answer, the handler may run on a worker, during which the connection has no I/O pending; the
// worker then writes the answer and starts the next read itself. At any time exactly one thread
// runs a step of a connection; `mu_` orders the sweep's closing against a step starting I/O.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, IoThread& io, Server::Impl& server)
      : socket_(std::move(socket)), io_(io), server_(server) {
    server_.connections.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(io_.mu);
    next_ = io_.head;
    if (next_) next_->prev_ = this;
    io_.head = this;
  }
  ~Connection() {
    {
      std::lock_guard lock(io_.mu);
      if (prev_) {
        prev_->next_ = next_;
      } else {
        io_.head = next_;
      }
      if (next_) next_->prev_ = prev_;
    }
    server_.connections.fetch_sub(1, std::memory_order_relaxed);
  }

  void Start() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Answers are written with a plain non-blocking send first (from the worker that made them,
    // without waking an I/O thread); only what the socket does not take at once goes async.
    // The flag also makes asio's own reads one system call each, whatever the descriptor's mode.
    socket_.non_blocking(true, ec);
    // While a worker waits for the next request, the descriptor is in blocking mode and one
    // receive both waits and reads; this bounds that wait (the mode is asio's again before any
    // asynchronous operation starts).
    const auto keep = server_.options.worker_keep;
    if (keep.count() > 0) {
      timeval tv{static_cast<time_t>(keep.count() / 1000),
                 static_cast<suseconds_t>(keep.count() % 1000 * 1000)};
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) remote_ = remote.address().to_string() + ":" + std::to_string(remote.port());
    Read();
  }

  // Called by the sweep, on the I/O thread: closes the connection when past its deadline.
  void Expire(int64_t now) {
    if (deadline_.load(std::memory_order_relaxed) > now) return;
    std::lock_guard lock(mu_);
    if (deadline_.load(std::memory_order_relaxed) > now) return;
    deadline_.store(kNever, std::memory_order_relaxed);
    beast::error_code ignored;
    socket_.close(ignored);  // pending operations end with operation_aborted
  }

  Connection* next_ = nullptr;  // io_.mu
  Connection* prev_ = nullptr;  // io_.mu

 private:
  enum class Next { kReady, kNotYet, kHandled };

  void NewParser();
  void Read();
  void OnReadable(const beast::error_code& ec);
  void OnRead(const beast::error_code& ec, std::size_t n);
  void SendContinue();
  void Process(bool on_worker, bool handler_pending);
  bool Prepare();
  bool RouteRequest();
  bool CallHandler();
  bool SendAnswer();
  void OnWrite(const beast::error_code& ec);
  void ResetForNext();
  Next AwaitNext();
  void Fail(unsigned status);
  void Linger();
  void Close();
  void SetDeadline(int64_t at) { deadline_.store(at, std::memory_order_relaxed); }
  // Puts the descriptor in blocking mode (a worker's waits) or back in the non-blocking mode
  // that asio's asynchronous operations need.
  void SetBlocking(bool on);

  tcp::socket socket_;
  IoThread& io_;
  Server::Impl& server_;
  std::mutex mu_;
  std::atomic<int64_t> deadline_{kNever};
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string body_store_;  // the body string, kept between requests for its capacity
  Context ctx_;
  const Handler* handler_ = nullptr;
  std::string out_;
  bool started_ = false;        // bytes of the current request have arrived
  bool continue_sent_ = false;  // "100 Continue" written for the current request
  bool keep_alive_ = true;
  bool close_after_write_ = false;
  bool linger_after_write_ = false;
  bool blocking_ = false;  // the descriptor is in blocking mode (a worker owns the connection)
  int64_t read_deadline_ = kNever;
  char scratch_[1024];
};

void Connection::NewParser() {
  const Options& o = server_.options;
  body_store_.clear();
  parser_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(body_store_)));
  parser_->header_limit(static_cast<std::uint32_t>(o.max_header));
  parser_->body_limit(o.max_body);
  parser_->eager(true);
  continue_sent_ = false;
  started_ = buffer_.size() > 0;  // a pipelined request already waits in the buffer
  if (started_) read_deadline_ = NowMs() + o.read_timeout.count();
}

void Connection::SetBlocking(bool on) {
  if (blocking_ == on) return;
  int nb = on ? 0 : 1;
  ::ioctl(socket_.native_handle(), FIONBIO, &nb);
  blocking_ = on;
}

void Connection::Read() {
  SetBlocking(false);
  if (!parser_) NewParser();
  std::lock_guard lock(mu_);
  SetDeadline(started_ ? read_deadline_ : NowMs() + server_.options.idle_timeout.count());
  if (buffer_.size() > 0) {
    // Bytes of a request are here already (pipelined, or a header cut short): parse them, and
    // read only if they are not enough.
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           beast::bind_front_handler(&Connection::OnRead, shared_from_this()));
    return;
  }
  // Waits for the socket to be readable, then reads. An asynchronous read would first try a
  // receive at once, which right after an answer nearly always finds nothing yet: a system call
  // per request for nothing.
  socket_.async_wait(tcp::socket::wait_read,
                     beast::bind_front_handler(&Connection::OnReadable, shared_from_this()));
}

void Connection::OnReadable(const beast::error_code& ec) {
  if (ec) return Close();  // closed by the sweep, or the server stopping
  beast::error_code read_ec;
  const std::size_t n = bhttp::read_some(socket_, buffer_, *parser_, read_ec);
  if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) return Read();
  OnRead(read_ec, n);
}

void Connection::OnRead(const beast::error_code& ec, std::size_t n) {
  if (ec) {
    if (ec == bhttp::error::header_limit) return Fail(431);
    if (ec == bhttp::error::body_limit) return Fail(413);
    // The client went away, or was too slow and the sweep closed the socket.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return Close();
    }
    return Fail(400);  // malformed request
  }
  if (n > 0 && !started_) {
    started_ = true;
    read_deadline_ = NowMs() + server_.options.read_timeout.count();
  }
  if (!parser_->is_done()) {
    if (parser_->is_header_done() && !continue_sent_ && parser_->get().version() >= 11) {
      auto expect = parser_->get()[bhttp::field::expect];
      if (IEquals({expect.data(), expect.size()}, "100-continue")) return SendContinue();
    }
    return Read();
  }
  Process(false, false);
}

void Connection::SendContinue() {
  continue_sent_ = true;
  SetBlocking(false);
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::lock_guard lock(mu_);
  SetDeadline(NowMs() + server_.options.write_timeout.count());
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                      if (ec) return self->Close();
                      self->Read();
                    });
}

// Serves the request waiting in the parser, and on a worker also the ones that follow it on
// this connection while they come in time (the worker then waits for them instead of handing
// the connection back to its I/O thread, which would cost a wake-up of two threads per
// request). With `handler_pending`, the request has been routed and its handler is due.
void Connection::Process(bool on_worker, bool handler_pending) {
  for (;;) {
    if (!handler_pending) {
      if (!Prepare() || !RouteRequest()) return;
      if (handler_ != nullptr && !on_worker) {
        SetDeadline(kNever);  // a handler takes the time it takes
        if (server_.pool->Post([self = shared_from_this()] { self->Process(true, true); })) {
          return;
        }
        if (server_.ShouldLog(server_.last_limit_log)) {
          logs::Errorf("http: every worker is busy; answering 503 to %s", remote_);
        }
        handler_ = nullptr;
        ctx_.written_ = false;
        ctx_.Write(core::Answer{503, "text/plain", "503 Service Unavailable"});
        close_after_write_ = true;
      }
    }
    handler_pending = false;
    if (handler_ != nullptr && !CallHandler()) return Close();  // raised: no answer
    if (!SendAnswer()) return;
    ResetForNext();
    if (!on_worker) return Read();
    switch (AwaitNext()) {
      case Next::kReady:
        continue;
      case Next::kNotYet:
        return Read();
      case Next::kHandled:
        return;
    }
  }
}

// Fills the context from the parsed request; false when it was answered (a bad path).
bool Connection::Prepare() {
  auto& req = parser_->get();
  ctx_.Reset();
  auto method = req.method_string();
  auto target = req.target();
  ctx_.method_ = {method.data(), method.size()};
  ctx_.target_ = {target.data(), target.size()};
  std::string_view path = ctx_.target_;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    ctx_.query_ = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (path.find('%') != std::string_view::npos) {
    if (!DecodePath(path, ctx_.decoded_path_)) {
      Fail(400);
      return false;
    }
    path = ctx_.decoded_path_;
  }
  ctx_.path_ = path;
  ctx_.body_ = req.body();
  for (const auto& f : req) {
    auto name = f.name_string();
    auto value = f.value();
    ctx_.headers_.emplace_back(std::string_view(name.data(), name.size()),
                               std::string_view(value.data(), value.size()));
  }
  keep_alive_ = req.keep_alive();
  return true;
}

// Runs the middleware and finds the handler; false (connection closed) when a middleware
// raised.
bool Connection::RouteRequest() {
  try {
    handler_ = server_.router.Route(ctx_);
    return true;
  } catch (const std::exception& e) {
    logs::Errorf("http: panic serving %s: %s", remote_, e.what());
  } catch (...) {
    logs::Errorf("http: panic serving %s: unknown failure", remote_);
  }
  Close();
  return false;
}

// Runs the handler; false when it raised.
bool Connection::CallHandler() {
  try {
    (*handler_)(ctx_);
    return true;
  } catch (const std::exception& e) {
    logs::Errorf("http: panic serving %s: %s %s: %s", remote_, ctx_.Method(), ctx_.Path(),
                 e.what());
  } catch (...) {
    logs::Errorf("http: panic serving %s: %s %s: unknown failure", remote_, ctx_.Method(),
                 ctx_.Path());
  }
  return false;
}

// Writes the answer. True when it went out whole and the connection is ready for its next
// request; false when the write goes on asynchronously or the connection ends.
bool Connection::SendAnswer() {
  const unsigned status = ctx_.status_;
  out_.clear();
  out_ += "HTTP/1.1 ";
  AppendNumber(out_, status);
  out_ += ' ';
  out_ += Reason(status);
  out_ += "\r\n";
  if (!ctx_.content_type_.empty()) {
    out_ += "Content-Type: ";
    out_ += ctx_.content_type_;
    out_ += "\r\n";
  }
  for (const auto& [name, value] : ctx_.response_headers_) {
    out_ += name;
    out_ += ": ";
    out_ += value;
    out_ += "\r\n";
  }
  out_ += "Date: ";
  out_ += HttpDate();
  out_ += "\r\n";
  const bool bodyless = status == 204 || status == 304 || status < 200;
  // An answer to HEAD announces its body's length but carries no body.
  const bool head = ctx_.Method() == "HEAD";
  if (!bodyless) {
    out_ += "Content-Length: ";
    AppendNumber(out_, ctx_.response_body_.size());
    out_ += "\r\n";
  }
  if (!keep_alive_) close_after_write_ = true;
  if (close_after_write_) {
    out_ += "Connection: close\r\n";
  } else if (parser_ && parser_->get().version() == 10) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
  if (!bodyless && !head) out_ += ctx_.response_body_;

  // Never blocks, whatever the descriptor's mode: a client that does not read must not hold a
  // worker.
  std::size_t sent = 0;
  for (;;) {
    const ssize_t n = ::send(socket_.native_handle(), out_.data() + sent, out_.size() - sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      if (sent == out_.size()) break;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    Close();
    return false;
  }
  if (sent < out_.size()) {
    SetBlocking(false);
    std::lock_guard lock(mu_);
    SetDeadline(NowMs() + server_.options.write_timeout.count());
    asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                        self->OnWrite(ec);
                      });
    return false;
  }
  if (linger_after_write_) {
    Linger();
    return false;
  }
  if (close_after_write_) {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Close();
    return false;
  }
  return true;
}

void Connection::OnWrite(const beast::error_code& ec) {
  if (ec) return Close();
  if (linger_after_write_) return Linger();
  if (close_after_write_) {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    return Close();
  }
  ResetForNext();
  Read();
}

// Clears the answered request, giving back what a large one made grow, and readies the parser
// for the next.
void Connection::ResetForNext() {
  ctx_.Reset();
  body_store_ = std::move(parser_->release().body());
  parser_.reset();
  if (body_store_.capacity() > kKeepCapacity) std::string().swap(body_store_);
  if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  if (buffer_.size() == 0 && buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
  NewParser();
}

// On a worker: waits up to `worker_keep` for the client's next request and reads it. kReady:
// a whole request is parsed; kNotYet: go on reading on the I/O thread; kHandled: the read
// failed and has been dealt with.
Connection::Next Connection::AwaitNext() {
  if (server_.options.worker_keep.count() <= 0) return Next::kNotYet;
  // In blocking mode the read waits, up to the receive time-out set at the start; one system
  // call instead of a poll and a read. The mode stays until the connection goes back to asio.
  SetBlocking(true);
  beast::error_code ec;
  const std::size_t n = bhttp::read_some(socket_, buffer_, *parser_, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Next::kNotYet;
  if (ec || !parser_->is_done()) {
    OnRead(ec, n);  // an error, or the rest of the request: as on the I/O thread
    return Next::kHandled;
  }
  return Next::kReady;
}

void Connection::Fail(unsigned status) {
  ctx_.Reset();
  handler_ = nullptr;
  std::string body = std::to_string(status) + " " + std::string(Reason(status));
  ctx_.Write(core::Answer{status, "text/plain; charset=utf-8", std::move(body)});
  close_after_write_ = true;
  linger_after_write_ = true;
  SendAnswer();
}

void Connection::Linger() {
  SetBlocking(false);
  std::lock_guard lock(mu_);
  if (linger_after_write_) {
    linger_after_write_ = false;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(NowMs() + kLingerTime.count());
  }
  socket_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                            if (ec) return self->Close();
                            self->Linger();
                          });
}

void Connection::Close() {
  std::lock_guard lock(mu_);
  SetDeadline(kNever);
  beast::error_code ignored;
  socket_.close(ignored);
}

bool Server::Impl::ShouldLog(std::atomic<int64_t>& last) {
  int64_t now = NowMs() / 1000;
  int64_t prev = last.load(std::memory_order_relaxed);
  return prev != now && last.compare_exchange_strong(prev, now);
}

void Server::Impl::Sweep(IoThread& t) {
  t.sweep.expires_after(sweep_interval);
  t.sweep.async_wait([this, &t](const beast::error_code& ec) {
    if (ec) return;
    const int64_t now = NowMs();
    {
      std::lock_guard lock(t.mu);
      for (Connection* c = t.head; c != nullptr; c = c->next_) c->Expire(now);
    }
    Sweep(t);
  });
}

void Server::Impl::Accept() {
  IoThread& target = *io[next_io];
  next_io = (next_io + 1) % io.size();
  acceptor->async_accept(target.ioc,
                         [this, &target](const beast::error_code& ec, tcp::socket socket) {
                           OnAccept(ec, std::move(socket), target);
                         });
}
void Server::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket, IoThread& owner) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or a similar passing condition: wait a little, then accept again.
    if (ShouldLog(last_accept_log)) logs::Errorf("http: accept error: %s", ec.message());
    accept_retry->expires_after(std::chrono::milliseconds(50));
    accept_retry->async_wait([this](const beast::error_code& wait_ec) {
      if (!wait_ec) Accept();
    });
    return;
  }
  if (connections.load(std::memory_order_relaxed) >= options.max_connections) {
    if (ShouldLog(last_limit_log)) {
      logs::Errorf("http: %d connections open, the most allowed; refusing new ones",
                   options.max_connections);
    }
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    // The socket belongs to its I/O thread already; start the connection there.
    asio::post(owner.ioc, [this, &owner, s = std::move(socket)]() mutable {
      std::make_shared<Connection>(std::move(s), owner, *this)->Start();
    });
  }
  Accept();
}

Server::Server(Options options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {}

Server::~Server() { Stop(); }

core::Error Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.running) return core::Error::New("http: server already started");
  }
  const int io_threads = s.options.io_threads > 0 ? s.options.io_threads : CpusAvailable();
  for (int i = 0; i < io_threads; ++i) s.io.push_back(std::make_unique<IoThread>());
  // A few sweeps per shortest time-out, at most one a second.
  auto shortest = std::min({s.options.idle_timeout, s.options.read_timeout, s.options.write_timeout,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime)});
  s.sweep_interval =
      std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));

  std::string where = (s.options.address == "0.0.0.0" ? std::string() : s.options.address) + ":" +
                      std::to_string(s.options.port);
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    s.acceptor.reset();
    s.io.clear();
    return core::Error::New("listen tcp " + where + ": " + std::string(op) + ": " + ec.message());
  };
  beast::error_code ec;
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return fail("address", ec);
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor = std::make_unique<tcp::acceptor>(s.io[0]->ioc);
  s.acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  s.acceptor->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  s.port = s.acceptor->local_endpoint().port();
  s.accept_retry = std::make_unique<asio::steady_timer>(s.io[0]->ioc);

  const int min_workers = s.options.min_workers > 0 ? s.options.min_workers : io_threads;
  s.pool = std::make_unique<WorkerPool>(min_workers, std::max(s.options.max_workers, 1),
                                        s.options.worker_idle);
  for (auto& t : s.io) s.guards.push_back(asio::make_work_guard(t->ioc));
  s.Accept();
  for (auto& t : s.io) {
    s.Sweep(*t);
    s.threads.emplace_back([&io = t->ioc] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          logs::Errorf("http: I/O thread: %s", e.what());
        }
      }
    });
  }
  std::lock_guard lock(s.mu);
  s.running = true;
  return {};
}

core::Error Server::Serve() {
  if (core::Error err = Start()) return err;
  std::unique_lock lock(impl_->mu);
  impl_->stopped_cv.wait(lock, [&] { return !impl_->running; });
  return {};
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return;
  }
  // No I/O thread runs after this, so the acceptor and the connections are ours to end.
  for (auto& t : s.io) t->ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.guards.clear();
  beast::error_code ignored;
  s.acceptor->close(ignored);
  // Running handlers finish; their answers are dropped with the io_contexts below.
  s.pool->Stop();
  s.accept_retry.reset();
  s.acceptor.reset();
  s.io.clear();  // destroys the pending operations and with them every connection
  s.pool.reset();
  {
    std::lock_guard lock(s.mu);
    s.running = false;
  }
  s.stopped_cv.notify_all();
}

uint16_t Server::Port() const { return impl_->port.load(); }

}  // namespace http
