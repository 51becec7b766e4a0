/*
 * Accepts connections on a loopback socket and runs the given function for each on a thread of its
 * own. Start opens the socket and launches the acceptor thread, AcceptLoop adds a list entry and a
 * thread per connection, and Stop ends them all. mu_ guards the list and flags these threads
 * share; a thread is joined under it only once marked done.
 */
#include "sim/common/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sim/common/listen.h"

namespace simnet {

ConnectionServer::ConnectionServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {}

ConnectionServer::~ConnectionServer() { Stop(); }

core::Error ConnectionServer::Start(const Options& options) {
  auto listening = ListenLoopback(options.port, options.backlog);
  if (!listening) return listening.error();
  listen_fd_ = listening->fd;
  port_ = listening->port;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    accepted_ = 0;
  }
  acceptor_ = std::thread([this, max = options.max_connections] { AcceptLoop(max); });
  return {};
}

void ConnectionServer::Stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Connection& c : connections_) {
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::list<Connection> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  // Joined with mu_ released: a connection thread still needs mu_ to close its fd and set done, so
  // joining under the lock would deadlock.
  for (Connection& c : connections) c.thread.join();
}

std::size_t ConnectionServer::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void ConnectionServer::JoinFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();  // returning: it only has to leave
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionServer::AcceptLoop(std::size_t max_connections) {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    JoinFinished();
    if (connections_.size() >= max_connections) {
      ::close(fd);
      continue;
    }
    ++accepted_;
    // The list keeps c's address fixed while other entries come and go. mu_ stays held until
    // c.thread is assigned, so done is never seen without a thread to join.
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c, fd] {
      serve_(fd);
      std::lock_guard done_lock(mu_);
      ::close(fd);  // under the lock: Stop never shuts down a number reused by then
      c.done = true;
    });
  }
}

}  // namespace simnet
