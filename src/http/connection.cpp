#include "http/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <exception>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/logs.h"
#include "core/request_scope.h"
#include "http/answer_writer.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using internal::kNever;
using internal::NowMs;

namespace internal {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::SteadyNow().time_since_epoch())
      .count();
}

bool ShouldLog(std::atomic<int64_t>& last) {
  int64_t now = NowMs() / 1000;
  int64_t prev = last.load(std::memory_order_relaxed);
  return prev != now && last.compare_exchange_strong(prev, now);
}

}  // namespace internal

namespace {

// Buffers grown by one large request are given back once it has been answered.
// 4 KiB: the API's requests fit, and 4,096 idle connections keep at most ~48 MiB of buffers.
constexpr std::size_t kKeepCapacity = 4 << 10;
// The most one receive of a worker asks for (as Beast's own reads; both ask for no more than
// the buffer has room for, at least 512 bytes).
constexpr std::size_t kReadSize = 64 << 10;

}  // namespace

Connection::Connection(tcp::socket socket, IoThread& io, ConnectionShared& server)
    : socket_(std::move(socket)),
      io_(io),
      server_(server),
      // A header's worth beyond one read: more unparsed is a trailer or chunk line too long.
      buffer_(server.options.max_header + kReadSize) {
  std::lock_guard lock(io_.mu);
  next_ = io_.head;
  if (next_) next_->prev_ = this;
  io_.head = this;
}

Connection::~Connection() {
  {
    std::lock_guard lock(io_.mu);
    if (prev_) {
      prev_->next_ = next_;
    } else {
      io_.head = next_;
    }
    if (next_) next_->prev_ = prev_;
  }
  if (counted_.load(std::memory_order_relaxed)) {
    server_.connections.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool Connection::Uncount() {
  if (!counted_.exchange(false)) return false;
  server_.connections.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void Connection::Evict() {
  std::lock_guard lock(mu_);
  if (idle_since_.load(std::memory_order_relaxed) == kNever) {
    if (!counted_.exchange(true)) server_.connections.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  idle_since_.store(kNever, std::memory_order_relaxed);
  SetDeadline(kNever);
  beast::error_code ignored;
  socket_.close(ignored);  // the pending wait ends with operation_aborted
}

void Connection::Start() {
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

void Connection::Expire(int64_t now) {
  if (deadline_.load(std::memory_order_relaxed) > now) return;
  std::lock_guard lock(mu_);
  if (deadline_.load(std::memory_order_relaxed) > now) return;
  deadline_.store(kNever, std::memory_order_relaxed);
  beast::error_code ignored;
  socket_.close(ignored);  // pending operations end with operation_aborted
}

void Connection::ShutDown() {
  std::lock_guard lock(mu_);
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

// True when bytes from the client wait in the socket (a request that has begun to arrive).
bool Connection::Unread() {
  int n = 0;
  return ::ioctl(socket_.native_handle(), FIONREAD, &n) == 0 && n > 0;
}

void Connection::Drain() {
  std::lock_guard lock(mu_);
  if (!idle_wait_ || Unread()) return;
  SetDeadline(kNever);
  beast::error_code ignored;
  socket_.close(ignored);  // the wait ends with operation_aborted, which closes
}

void Connection::NewParser() {
  const Options& o = server_.options;
  body_store_.clear();
  parser_.reset();
  field_arena_.release();
  parser_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(body_store_)),
                  std::forward_as_tuple(FieldAllocator(&field_arena_)));
  parser_->header_limit(static_cast<std::uint32_t>(o.max_header));
  parser_->body_limit(o.max_body);
  parser_->eager(true);
  continue_sent_ = false;
  framing_checked_ = false;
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
  // Past the header, what waits unparsed for more is a chunk line or the trailer, which are
  // held to the header's limit.
  if (parser_->is_header_done() && buffer_.size() > server_.options.max_header) return Fail(431);
  std::lock_guard lock(mu_);
  // A request under way has the read time-out from its first byte; a kept-alive connection
  // waits for its next request up to the idle time-out; a new one sends its first byte within
  // the read time-out, or a client could hold a connection for the idle time-out by never
  // sending anything.
  const Options& o = server_.options;
  if (!started_ && buffer_.size() > 0) {
    started_ = true;
    read_deadline_ = NowMs() + o.read_timeout.count();
  }
  // Draining: a connection waits for no new request. (Drain closes one that waits already.)
  const bool idle = !started_;
  if (idle && server_.draining.load() && !Unread()) {
    SetDeadline(kNever);
    beast::error_code ignored;
    socket_.close(ignored);
    return;
  }
  idle_wait_ = idle;
  const int64_t now = NowMs();
  SetDeadline(started_ ? read_deadline_
                       : now + (answered_ ? o.idle_timeout : o.read_timeout).count());
  idle_since_.store(idle && answered_ ? now : kNever, std::memory_order_relaxed);
  // One asynchronous read, whether bytes of a request are here already (pipelined, or a header
  // cut short: parsed first, read only if not enough) or not. Once a read has found the socket
  // empty, asio queues the next one on the edge-triggered poll without a system call, where a
  // wait for readability would change the poll set (epoll_ctl) on every request.
  bhttp::async_read_some(socket_, buffer_, *parser_,
                         beast::bind_front_handler(&Connection::OnReadSome, shared_from_this()));
}

void Connection::OnReadSome(const beast::error_code& ec, std::size_t n) {
  idle_since_.store(kNever, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    idle_wait_ = false;
  }
  OnRead(ec, n);
}

void Connection::OnRead(const beast::error_code& ec, std::size_t n) {
  if (ec) {
    // The buffer holds at most a header's worth beyond one read; past that, a trailer or a
    // chunk line is too long.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return Fail(431);
    if (ec == bhttp::error::body_limit) return Fail(413);
    // The client went away, or was too slow and the sweep closed the socket.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return Close();
    }
    return Fail(400);  // malformed request
  }
  // The parser takes nothing of a header until the whole of it has come, so it is what is in
  // the buffer that tells that the request has begun.
  if (!started_ && (n > 0 || buffer_.size() > 0)) {
    started_ = true;
    read_deadline_ = NowMs() + server_.options.read_timeout.count();
  }
  if (parser_->is_header_done() && !framing_checked_ && !CheckFraming()) return;
  if (!parser_->is_done()) {
    if (parser_->is_header_done() && !continue_sent_ && parser_->get().version() >= 11) {
      auto expect = parser_->get()[bhttp::field::expect];
      if (core::EqualFoldAscii({expect.data(), expect.size()}, "100-continue")) {
        return SendContinue();
      }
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

// Refuses a request whose body a proxy in front could frame otherwise than the parser does:
// a Transfer-Encoding other than exactly "chunked" (the parser would read a body of none, or
// take the last coding), one beside a Content-Length, or one in an HTTP/1.0 request. The
// connection then closes, so that nothing after the request is read as another. False when
// refused.
bool Connection::CheckFraming() {
  framing_checked_ = true;
  const auto& req = parser_->get();
  const auto codings = req.count(bhttp::field::transfer_encoding);
  if (codings == 0) return true;
  unsigned status = 0;
  if (codings > 1 || req.count(bhttp::field::content_length) > 0 || req.version() < 11) {
    status = 400;
  } else {
    auto te = req[bhttp::field::transfer_encoding];
    std::string_view coding(te.data(), te.size());
    coding = core::TrimAscii(coding);
    if (!core::EqualFoldAscii(coding, "chunked")) status = 501;
  }
  if (status == 0) return true;
  Fail(status);
  return false;
}

// Serves the request waiting in the parser, and on a worker also the ones that follow it on
// this connection while they come in time (the worker then waits for them instead of handing
// the connection back to its I/O thread, which would cost a wake-up of two threads per
// request). With `handler_pending`, the request has been routed and its handler is due.
void Connection::Process(bool on_worker, bool handler_pending) {
  for (;;) {
    if (!handler_pending) {
      if (!Prepare()) return;
      core::RequestScope scope(ctx_.request_id_);  // the middleware may set the id
      if (!RouteRequest()) return;
      RefuseFormOverLimit();
      if (handler_ != nullptr && !on_worker) {
        SetDeadline(kNever);  // a handler takes the time it takes
        if (server_.pool->Post([self = shared_from_this()] { self->Process(true, true); })) {
          return;
        }
        if (internal::ShouldLog(server_.last_busy_log)) {
          logs::Errorf("http: every worker is busy; answering 503 to %s", remote_);
        }
        handler_ = nullptr;
        ctx_.Replace(core::Answer{503, "text/plain", "503 Service Unavailable"});
        close_after_write_ = true;
      }
    }
    handler_pending = false;
    if (handler_ != nullptr) {
      core::RequestScope scope(ctx_.request_id_);
      if (!CallHandler()) return Close();  // raised: no answer
      RefuseFormOverLimit();
    }
    if (server_.options.observer) {
      server_.options.observer(ctx_, core::SteadyNow() - arrived_);
    }
    if (!SendAnswer()) return;
    ResetForNext();
    if (!on_worker) {
      // The next read waits behind the I/O thread's other ready connections: asio always tries
      // a receive first, which right after the answer finds nothing (one system call lost per
      // request); a moment later it usually finds the client's next request.
      return asio::post(io_.ioc, [self = shared_from_this()] { self->Read(); });
    }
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
  if (server_.options.observer) arrived_ = core::SteadyNow();
  auto method = req.method_string();
  auto target = req.target();
  ctx_.method_ = {method.data(), method.size()};
  ctx_.target_ = {target.data(), target.size()};
  std::string_view path = ctx_.target_;
  // The absolute form ("http://host/path?query", as sent to proxies) is routed by its path.
  if (!path.empty() && path.front() != '/') {
    if (const auto scheme = path.find("://");
        scheme != std::string_view::npos &&
        (core::EqualFoldAscii(path.substr(0, scheme), "http") ||
         core::EqualFoldAscii(path.substr(0, scheme), "https"))) {
      const auto rest = path.substr(scheme + 3);
      const auto origin = rest.find_first_of("/?");
      path = origin == std::string_view::npos ? std::string_view() : rest.substr(origin);
    }
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    ctx_.query_ = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (path.find('%') != std::string_view::npos) {
    core::Result<std::string> decoded = core::PercentDecode(path, false);
    if (!decoded) {
      Fail(400);
      return false;
    }
    ctx_.decoded_path_ = std::move(*decoded);
    path = ctx_.decoded_path_;
  }
  ctx_.path_ = path.empty() ? std::string_view("/") : path;
  ctx_.body_ = req.body();
  std::size_t field_bytes = 0;
  for (const auto& f : req) {
    auto name = f.name_string();
    auto value = f.value();
    ctx_.headers_.emplace_back(std::string_view(name.data(), name.size()),
                               std::string_view(value.data(), value.size()));
    field_bytes += name.size() + value.size() + 4;
  }
  // The fields of a chunked body's trailer join the header's: together they keep its limit.
  if (field_bytes > server_.options.max_header) {
    Fail(431);
    return false;
  }
  keep_alive_ = req.keep_alive();
  return true;
}

// A form cut at its field or part limit must not pass for the whole form (the signature check
// and binding would read only its first fields): whatever the middleware or the handler made
// of it, the answer is 413, and a handler still due does not run.
void Connection::RefuseFormOverLimit() {
  if (!ctx_.form_) return;
  const core::Error& err = ctx_.form_->LimitError();
  if (!err) return;
  handler_ = nullptr;
  ctx_.Replace(core::Answer{413, "text/plain; charset=utf-8",
                            "413 " + std::string(internal::Reason(413)) + ": " + err.Text()});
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
  if (!keep_alive_) close_after_write_ = true;
  // Draining: the answer tells the client that the connection ends with it (unless pipelined
  // requests wait in the buffer: they are served first).
  if (server_.draining.load(std::memory_order_relaxed) && buffer_.size() == 0) {
    close_after_write_ = true;
  }
  internal::Framing framing;
  framing.head = ctx_.Method() == "HEAD";
  framing.close = close_after_write_;
  framing.http10 = parser_ && parser_->get().version() == 10;
  internal::WriteAnswer(out_, ctx_.status_, ctx_.content_type_,
                        std::span(ctx_.response_headers_).first(ctx_.response_header_count_),
                        ctx_.response_body_, internal::HttpDate(), framing);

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
  answered_ = true;
  ctx_.Reset();
  body_store_ = std::move(parser_->release().body());
  if (body_store_.capacity() > kKeepCapacity) std::string().swap(body_store_);
  if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  if (buffer_.size() == 0 && buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
  NewParser();
}

// On a worker: waits up to `worker_keep` for the client's next request and reads it. kReady:
// a whole request is parsed; kNotYet: go on reading on the I/O thread; kHandled: the read
// failed, or the request is still incomplete, and has been dealt with as on the I/O thread.
Connection::Next Connection::AwaitNext() {
  if (server_.options.worker_keep.count() <= 0) return Next::kNotYet;
  // In blocking mode the receive waits, up to the receive time-out set at the start; one system
  // call instead of a poll and a read. The mode stays until the connection goes back to asio.
  // One receive only: a request that has not come whole goes on on the I/O thread, under its
  // read deadline, so a client sending a byte now and then cannot hold the worker.
  if (buffer_.size() == 0) {  // else a pipelined request waits there already
    SetBlocking(true);
    auto space = buffer_.prepare(beast::read_size(buffer_, kReadSize));
    ssize_t got;
    do {
      got = ::recv(socket_.native_handle(), space.data(), space.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::kNotYet;
    if (got <= 0) {
      Close();  // the client went away
      return Next::kHandled;
    }
    buffer_.commit(static_cast<std::size_t>(got));
  }
  beast::error_code ec;
  std::size_t parsed = 0;
  while (buffer_.size() > 0 && !parser_->is_done()) {
    const std::size_t n = parser_->put(buffer_.data(), ec);
    buffer_.consume(n);
    parsed += n;
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || n == 0) break;
  }
  if (ec || !parser_->is_done()) {
    OnRead(ec, parsed);  // an error, or the rest of the request still to come
    return Next::kHandled;
  }
  if (!framing_checked_ && !CheckFraming()) return Next::kHandled;
  return Next::kReady;
}

void Connection::Fail(unsigned status) {
  ctx_.Reset();
  handler_ = nullptr;
  std::string body = std::to_string(status) + " " + std::string(internal::Reason(status));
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
    SetDeadline(NowMs() + internal::kLingerTime.count());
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

}  // namespace http
