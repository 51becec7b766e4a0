/*
 * Opens one loopback TCP socket by running socket, bind, listen and getsockname in turn, and hands
 * the descriptor over only when all of them succeed.
 */
#include "sim/common/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace simnet {

core::Result<Listening> ListenLoopback(uint16_t port, int backlog) {
  const auto failed = [port](int err) {
    return core::Error::New("listen 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno and lose the reason the message reports.
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  // getsockname has overwritten addr, so a requested port of 0 comes back as the real one.
  return Listening{fd, ntohs(addr.sin_port)};
}

}  // namespace simnet
