// The one server shape of the simulators: an accept loop on 127.0.0.1 and one thread per
// connection, both owned by the server.
//
//   simnet::ConnectionServer server([this](int fd) { Serve(fd); });
//   if (core::Error err = server.Start({.port = 0})) ...;
//   server.port();  // the port bound
//   server.Stop();  // shuts every connection down and joins every thread
//
// `serve` runs on the connection's own thread and reads and writes `fd` until it is done; it
// must not close `fd` (the server closes it once `serve` returns, and shuts it down on Stop so
// that a blocked read or write returns). Connections past `max_connections` at once are closed
// as they arrive. Thread-safe; Stop may be called from any thread but a connection's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "core/error.h"

namespace simnet {

class ConnectionServer {
 public:
  struct Options {
    uint16_t port = 0;  // 0: a free port
    int backlog = 512;
    std::size_t max_connections = 64;
  };

  explicit ConnectionServer(std::function<void(int fd)> serve);
  ~ConnectionServer();  // Stop
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  core::Error Start(const Options& options);
  void Stop();  // idempotent; the server may be started again

  uint16_t port() const { return port_; }
  std::size_t Accepted() const;  // connections accepted since Start

 private:
  struct Connection {
    int fd = -1;
    bool done = false;  // mu_: serve returned and fd is closed
    std::thread thread;
  };

  void AcceptLoop(std::size_t max_connections);
  void JoinFinished();  // mu_ held

  const std::function<void(int)> serve_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;  // everything below
  bool stopping_ = false;
  std::size_t accepted_ = 0;
  std::list<Connection> connections_;
};

}  // namespace simnet
