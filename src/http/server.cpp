// The server: an acceptor, one io_context per I/O thread, a connection per client socket, and
// the worker pool that runs routed handlers.
#include <sched.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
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

struct Server::Impl {
  Impl(Options o, const Router& r) : options(std::move(o)), router(r) {}

  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  // Logs at most once a second, so that a flood of refused connections cannot flood the log.
  bool ShouldLog(std::atomic<int64_t>& last);

  Options options;
  const Router& router;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_retry;
  std::unique_ptr<WorkerPool> pool;
  std::size_t next_ioc = 0;
  std::atomic<std::size_t> connections{0};
  std::atomic<uint16_t> port{0};
  std::atomic<int64_t> last_limit_log{0};
  std::atomic<int64_t> last_accept_log{0};

  std::mutex mu;
  std::condition_variable stopped_cv;
  bool running = false;
};

// One client connection; lives on one io_context. Between reading a request and writing its
// answer, the handler may run on a worker, during which the connection has no I/O pending; the
// worker then writes the answer and starts the next read itself. At any time exactly one thread
// acts on a connection: the one running its current step.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    server_.connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() { server_.connections.fetch_sub(1, std::memory_order_relaxed); }

  void Start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Answers are written with a plain non-blocking send first (from the worker that made them,
    // without waking an I/O thread); only what the socket does not take at once goes async.
    stream_.socket().non_blocking(true, ec);
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = remote.address().to_string() + ":" + std::to_string(remote.port());
    Read();
  }

 private:
  void Read();
  void OnRead(const beast::error_code& ec, std::size_t n);
  void SendContinue();
  void Dispatch();
  void RunHandler();
  void Respond();
  void OnWrite(const beast::error_code& ec);
  void Fail(unsigned status);
  void Linger();
  void Close();

  beast::tcp_stream stream_;
  Server::Impl& server_;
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
  Clock::time_point read_deadline_;
  char scratch_[1024];
};

void Connection::Read() {
  const Options& o = server_.options;
  if (!parser_) {
    body_store_.clear();
    parser_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(body_store_)));
    parser_->header_limit(static_cast<std::uint32_t>(o.max_header));
    parser_->body_limit(o.max_body);
    parser_->eager(true);
    continue_sent_ = false;
    started_ = buffer_.size() > 0;  // a pipelined request already waits in the buffer
    if (started_) read_deadline_ = Clock::now() + o.read_timeout;
  }
  if (started_) {
    stream_.expires_at(read_deadline_);
  } else {
    stream_.expires_after(o.idle_timeout);
  }
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Connection::OnRead, shared_from_this()));
}

void Connection::OnRead(const beast::error_code& ec, std::size_t n) {
  if (ec) {
    if (ec == bhttp::error::header_limit) return Fail(431);
    if (ec == bhttp::error::body_limit) return Fail(413);
    // The client went away or was too slow (the stream's timer closed the socket).
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == beast::error::timeout ||
        ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return Close();
    }
    return Fail(400);  // malformed request
  }
  if (n > 0 && !started_) {
    started_ = true;
    read_deadline_ = Clock::now() + server_.options.read_timeout;
  }
  if (!parser_->is_done()) {
    if (parser_->is_header_done() && !continue_sent_ && parser_->get().version() >= 11) {
      auto expect = parser_->get()[bhttp::field::expect];
      if (IEquals({expect.data(), expect.size()}, "100-continue")) return SendContinue();
    }
    return Read();
  }
  Dispatch();
}

void Connection::SendContinue() {
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  stream_.expires_after(server_.options.write_timeout);
  asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                      if (ec) return self->Close();
                      self->Read();
                    });
}

void Connection::Dispatch() {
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
    if (!DecodePath(path, ctx_.decoded_path_)) return Fail(400);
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

  try {
    handler_ = server_.router.Route(ctx_);
  } catch (const std::exception& e) {
    logs::Errorf("http: panic serving %s: %s", remote_, e.what());
    return Close();
  } catch (...) {
    logs::Errorf("http: panic serving %s: unknown failure", remote_);
    return Close();
  }
  if (handler_ == nullptr) return Respond();

  stream_.expires_never();
  if (!server_.pool->Post([self = shared_from_this()] { self->RunHandler(); })) {
    if (server_.ShouldLog(server_.last_limit_log)) {
      logs::Errorf("http: every worker is busy; answering 503 to %s", remote_);
    }
    ctx_.written_ = false;
    ctx_.Write(core::Answer{503, "text/plain", "503 Service Unavailable"});
    close_after_write_ = true;
    Respond();
  }
}

void Connection::RunHandler() {
  bool failed = true;
  try {
    (*handler_)(ctx_);
    failed = false;
  } catch (const std::exception& e) {
    logs::Errorf("http: panic serving %s: %s %s: %s", remote_, ctx_.Method(), ctx_.Path(),
                 e.what());
  } catch (...) {
    logs::Errorf("http: panic serving %s: %s %s: unknown failure", remote_, ctx_.Method(),
                 ctx_.Path());
  }
  // The worker goes on with the connection itself: nothing else touches it until the next
  // operation it starts completes on the I/O thread.
  if (failed) return Close();  // no answer
  Respond();
}

void Connection::Respond() {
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
  if (!bodyless) out_ += ctx_.response_body_;

  stream_.expires_after(server_.options.write_timeout);
  asio::async_write(
      stream_, asio::buffer(out_),
      [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->OnWrite(ec); });
}

void Connection::OnWrite(const beast::error_code& ec) {
  if (ec) return Close();
  if (linger_after_write_) return Linger();
  if (close_after_write_) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return Close();
  }
  // Ready for the next request: give back what one large request made grow.
  ctx_.Reset();
  body_store_ = std::move(parser_->release().body());
  parser_.reset();
  if (body_store_.capacity() > kKeepCapacity) std::string().swap(body_store_);
  if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  if (buffer_.size() == 0 && buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
  Read();
}

void Connection::Fail(unsigned status) {
  ctx_.Reset();
  std::string body = std::to_string(status) + " " + std::string(Reason(status));
  ctx_.Write(core::Answer{status, "text/plain; charset=utf-8", std::move(body)});
  close_after_write_ = true;
  linger_after_write_ = true;
  Respond();
}

// Half-closes, then reads and drops what the client still sends until it closes too or the
// linger time ends, so that the client reads the answer before the socket is closed.
void Connection::Linger() {
  beast::error_code ignored;
  if (linger_after_write_) {
    linger_after_write_ = false;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
  }
  stream_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                            if (ec) return self->Close();
                            self->Linger();
                          });
}

void Connection::Close() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

bool Server::Impl::ShouldLog(std::atomic<int64_t>& last) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t prev = last.load(std::memory_order_relaxed);
  return prev != now && last.compare_exchange_strong(prev, now);
}

void Server::Impl::Accept() {
  asio::io_context& target = *iocs[next_ioc];
  next_ioc = (next_ioc + 1) % iocs.size();
  acceptor->async_accept(target, [this](const beast::error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket) {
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
    // The socket belongs to its io_context already; start the connection there.
    auto executor = socket.get_executor();
    asio::post(executor, [this, s = std::move(socket)]() mutable {
      std::make_shared<Connection>(std::move(s), *this)->Start();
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
  for (int i = 0; i < io_threads; ++i) {
    s.iocs.push_back(std::make_unique<asio::io_context>(1));
  }

  std::string where = (s.options.address == "0.0.0.0" ? std::string() : s.options.address) + ":" +
                      std::to_string(s.options.port);
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    s.acceptor.reset();
    s.iocs.clear();
    return core::Error::New("listen tcp " + where + ": " + std::string(op) + ": " + ec.message());
  };
  beast::error_code ec;
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return fail("address", ec);
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor = std::make_unique<tcp::acceptor>(*s.iocs[0]);
  s.acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  s.acceptor->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  s.port = s.acceptor->local_endpoint().port();
  s.accept_retry = std::make_unique<asio::steady_timer>(*s.iocs[0]);

  const int min_workers = s.options.min_workers > 0 ? s.options.min_workers : io_threads;
  s.pool = std::make_unique<WorkerPool>(min_workers, std::max(s.options.max_workers, 1),
                                        s.options.worker_idle);
  for (auto& ioc : s.iocs) s.guards.push_back(asio::make_work_guard(*ioc));
  s.Accept();
  for (auto& ioc : s.iocs) {
    s.threads.emplace_back([&io = *ioc] {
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
  for (auto& ioc : s.iocs) ioc->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.guards.clear();
  beast::error_code ignored;
  s.acceptor->close(ignored);
  // Running handlers finish; their answers are dropped with the io_contexts below.
  s.pool->Stop();
  s.accept_retry.reset();
  s.acceptor.reset();
  s.iocs.clear();  // destroys the pending operations and with them every connection
  s.pool.reset();
  {
    std::lock_guard lock(s.mu);
    s.running = false;
  }
  s.stopped_cv.notify_all();
}

uint16_t Server::Port() const { return impl_->port.load(); }

}  // namespace http
