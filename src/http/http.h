// The HTTP/1.1 front of the service: a server on Boost.Beast/Asio, a router with global
// middleware and route groups, and the request context that handlers read and answer through.
//
//   http::Router router;
//   router.Use(admin::Authorization);          // middleware: must not block
//   auto v1 = router.Group("/v1");
//   v1.POST("/admin/setCate", admins::SetCate);  // handler: runs on the worker pool
//   http::Server server(http::Options{.port = 8080}, router);
//   core::Error err = server.Start();            // listening when it returns without error
//   ...
//   server.Stop();
//
// Threads: I/O threads (one io_context each, sized to the CPUs the process may use) accept,
// read, parse and write; every connection belongs to one of them. Middleware runs on the thread
// that parsed the request, so it must not block. A routed handler runs on a worker of an
// elastic pool (grows while every worker is busy, up to a bound; idle workers above the floor
// retire), so a handler that blocks stalls neither I/O nor other requests. The worker writes the
// answer itself and then waits up to `worker_keep` for the connection's next request, serving it
// (middleware and handler) without handing the connection back and forth. A connection serves
// one request at a time (keep-alive; pipelined requests wait in its buffer).
//
// Limits, each with its answer: a request header (or a chunked body's trailer) over
// `max_header` bytes gets 431, a body over `max_body` bytes 413, a request that cannot be
// parsed 400, a Transfer-Encoding other than exactly "chunked" 501 and one beside a
// Content-Length 400, each followed by closing the connection. A target in absolute form
// ("http://host/path") is routed by its path. A client that sends nothing for `idle_timeout`
// between requests, or sends no byte within `read_timeout` of connecting, or takes longer than
// `read_timeout` from a request's first byte to its last (header included), or does not read an
// answer within `write_timeout`, is dropped without an answer. At `max_connections`, the
// connections kept alive longest without a request are closed to admit new ones (how many is logged
// at most once a second); when there are none, a new connection is closed as soon as it is
// accepted. A form with more fields or parts than form::Limits allows gets 413, whatever the
// middleware or handler that read it answered (and the handler does not run when the middleware
// read it). A handler that throws is logged and its connection closed without an answer; the server
// goes on serving.
//
// Lifetime: the router must outlive the server and must not change once the server has started.
// Context references are valid only while the middleware or handler that received them runs.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/answer.h"
#include "core/error.h"
#include "core/record.h"
#include "form/form.h"

namespace http {

// The request and its answer, owned by the connection and reused from one request to the next.
// Used by one thread at a time: the I/O thread for middleware, then the worker for the handler.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- The request (views valid until the answer has been written).
  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }   // as sent: path and query
  std::string_view Path() const { return path_; }       // percent-decoded, without the query
  std::string_view RawQuery() const { return query_; }  // after "?", undecoded
  std::string_view Body() const { return body_; }
  // The first value of a request header (name compared without regard to case); empty if none.
  std::string_view Header(std::string_view name) const;
  // How many times the request carries the header (name compared without regard to case).
  std::size_t HeaderCount(std::string_view name) const;
  std::string_view ContentType() const { return Header("Content-Type"); }

  // --- Forms, parsed on first use: the body form (URL-encoded or multipart fields), the query.
  form::RequestForm& Form();
  const form::Values& PostForm() { return Form().BodyForm(); }
  // The first body form value of `key`; empty when absent. The URL query is not read.
  std::string_view PostFormValue(std::string_view key) { return PostForm().Get(key); }

  // Binds the request into `out` (form::Bind) from the sources allowed for this request.
  template <core::Record T>
  core::Error Bind(T& out) {
    return form::Bind(Form(), out, bind_sources_);
  }
  // Narrows (or widens) what Bind reads; a request admitted by its signature binds from what
  // was signed only.
  void SetBindSources(form::Sources sources) { bind_sources_ = sources; }
  form::Sources BindSources() const { return bind_sources_; }

  // --- Values stored for later steps of the same request (the middleware for the handler).
  void Set(std::string_view key, std::any value);
  const std::any* Get(std::string_view key) const;
  // The value under `key` when it holds a T; null when absent or of another type.
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // --- The answer. Nothing reaches the client until the handler has returned.
  // Sets a response header, replacing an earlier value of the same name.
  void SetHeader(std::string_view name, std::string_view value);
  // Sets the answer. A handler answers once; a second answer is ignored. An answer made for
  // this request is taken over; a kept one is copied into the context's buffers, which then
  // serve the connection's next answers without allocating.
  void Write(core::Answer&& answer);
  void Write(const core::Answer& answer);
  // Answers `status` with no body and stops the middleware chain.
  void AbortWithStatus(unsigned status);
  // Stops the middleware chain: neither later middleware nor the handler runs.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  bool Written() const { return written_; }
  unsigned Status() const { return status_; }

  // --- The request's id (set by a middleware; empty until then). While the middleware after
  // it and the handler run, the service log's lines on their thread carry it.
  const std::string& RequestId() const { return request_id_; }
  void SetRequestId(std::string_view id) { request_id_.assign(id); }
  const std::string& ResponseBody() const { return response_body_; }
  const std::string& ResponseContentType() const { return content_type_; }

 private:
  friend class Connection;  // fills the request, sends the answer
  void Reset();
  // Replaces whatever answer was written.
  void Replace(core::Answer answer);

  std::string_view method_, target_, path_, query_, body_;
  std::string decoded_path_;  // holds the path when it needed percent-decoding
  std::string request_id_;
  std::vector<std::pair<std::string_view, std::string_view>> headers_;
  std::vector<std::pair<std::string, std::any>> values_;
  std::optional<form::RequestForm> form_;
  form::Sources bind_sources_ = form::Sources::kAll;

  bool aborted_ = false;
  bool written_ = false;
  unsigned status_ = 200;
  std::string content_type_;
  std::string response_body_;
  // The first response_header_count_ are this answer's; the others keep their buffers for the
  // next request's.
  std::vector<std::pair<std::string, std::string>> response_headers_;
  std::size_t response_header_count_ = 0;
};

using Handler = std::function<void(Context&)>;

// Told of every request the router answered (routed or not): the context with its answer set
// (not yet written) and the time from the request's arrival to its answer. Runs on the thread
// that served the request; must be thread-safe and must not block.
using Observer = std::function<void(const Context&, std::chrono::nanoseconds)>;

// Routes by method and exact path. Global middleware runs, in the order added, for every
// request, routed or not; a middleware that calls Abort (or AbortWithStatus) ends the chain.
// When the chain passes and no route matches the method and path, the answer is
// 404 "404 page not found" (text/plain). Build it before the server starts; then read-only.
class Router {
 public:
  class RouteGroup {
   public:
    void POST(std::string_view path, Handler handler);
    void GET(std::string_view path, Handler handler);
    void Handle(std::string_view method, std::string_view path, Handler handler);

   private:
    friend class Router;
    RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    Router& router_;
    std::string prefix_;
  };

  void Use(Handler middleware);
  RouteGroup Group(std::string prefix) { return RouteGroup(*this, std::move(prefix)); }
  void POST(std::string_view path, Handler handler) { Handle("POST", path, std::move(handler)); }
  void GET(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
  // A later registration of the same method and path replaces the earlier one.
  void Handle(std::string_view method, std::string_view path, Handler handler);

  // Runs the middleware for `ctx` and finds its route. Returns the handler still to run, or null
  // when the request has its answer already (a middleware ended it, or no route matched).
  const Handler* Route(Context& ctx) const;

  // The registered routes as "METHOD path", in registration order.
  std::vector<std::string> Routes() const;

 private:
  struct Key {
    std::string method;
    std::string path;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  std::vector<Handler> middleware_;
  std::unordered_map<Key, Handler, KeyHash> routes_;
  std::vector<std::string> order_;
};

struct Options {
  std::string address = "0.0.0.0";                // all interfaces
  uint16_t port = 0;                              // 0: a free port, see Server::Port()
  int io_threads = 0;                             // 0: the CPUs the process may run on
  int min_workers = 0;                            // 0: as many as the I/O threads
  int max_workers = 512;                          // bound on handlers running at once
  std::chrono::milliseconds worker_idle{30000};   // a worker above the floor retires after this
  std::size_t max_body = 1 << 20;                 // 413 above
  std::size_t max_header = 64 << 10;              // 431 above
  std::chrono::milliseconds read_timeout{15000};  // a request's first byte to its last; and
                                                  // a new connection's first byte
  std::chrono::milliseconds idle_timeout{75000};  // waiting for the next request
  std::chrono::milliseconds write_timeout{15000};
  std::size_t max_connections = 4096;
  // After answering, a worker waits this long for the client's next request on the same
  // connection and serves it itself; 0: the connection goes back to its I/O thread at once.
  std::chrono::milliseconds worker_keep{10};
  Observer observer;  // empty: none
};

// The server. Start/Stop from one owning thread; Port() from any.
class Server {
 public:
  Server(Options options, const Router& router);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens, then starts the I/O threads and the worker pool. An error (address in
  // use, bad address) leaves nothing running.
  core::Error Start();
  // Starts, then blocks until Stop is called from another thread. Returns the start error, if
  // any.
  core::Error Serve();
  // Blocks until Stop is called from another thread (at once when not running).
  void Wait();
  // Stops accepting, drops every connection, waits for running handlers and joins all threads.
  void Stop();
  // A graceful stop's first half: stops accepting and closes the connections that wait for a
  // request; a request already begun is read, served and answered (with "Connection: close"),
  // then its connection closes. Waits until every connection has ended, at most `grace`; true
  // when they all did. Stop ends whatever is left (it waits for running handlers, so after a
  // false a caller that must end in bounded time exits without it). From the owning thread.
  bool Drain(std::chrono::milliseconds grace);
  // The port listened on, once started.
  uint16_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
