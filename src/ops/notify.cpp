/*
 * Reports the service's state to systemd through one process-wide Notifier, to which the free
 * functions at the end forward. Ready polls the port by connecting to it, reports, then may start
 * a thread running Ping. That thread and the destructor share stop_ under mu_.
 */
#include "ops/notify.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

#include "core/clock.h"

namespace ops {
namespace {

bool Managed() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Notifier::~Notifier() {
  {
    // Without the lock, the change could fall between Ping's test of stop_ and its wait, and the
    // notify would be lost.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (pinger_.joinable()) pinger_.join();
}

void Notifier::Ready(uint16_t port, std::chrono::milliseconds wait) {
  if (!Managed()) return;
  // The admin server listens on a thread of its own: ready means it accepts.
  const auto until = core::SteadyNow() + wait;
  while (!Accepts(port) && core::SteadyNow() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)sd_notify(0, "READY=1");
  uint64_t usec = 0;
  // An interval of 30 s gives a ping every 15 s. Assigning over a joinable thread would terminate
  // the process, hence the last test.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0 && !pinger_.joinable()) {
    pinger_ = std::thread([this, usec] { Ping(std::chrono::microseconds(usec / 2)); });
  }
}

void Notifier::Stopping() {
  if (Managed()) (void)sd_notify(0, "STOPPING=1");
}

void Notifier::Ping(std::chrono::microseconds period) {
  std::unique_lock lk(mu_);
  while (!stop_) {
    (void)sd_notify(0, "WATCHDOG=1");
    wake_.wait_for(lk, period, [this] { return stop_; });
  }
}

namespace {
Notifier& ProcessNotifier() {
  static Notifier notifier;
  return notifier;
}
}  // namespace

void NotifyReady(int64_t port) {
  // The range is tested before the narrowing cast, which would turn 65537 into port 1.
  if (port > 0 && port <= 65535) ProcessNotifier().Ready(static_cast<uint16_t>(port));
}

void NotifyStopping() { ProcessNotifier().Stopping(); }

}  // namespace ops
