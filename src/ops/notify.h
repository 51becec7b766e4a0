// Start-up and stop as the service manager sees them (systemd's notification protocol, through
// libsystemd): READY=1 once the admin port accepts connections, STOPPING=1 at the first signal,
// and WATCHDOG=1 at half the interval the manager asked for (WatchdogSec). Without
// NOTIFY_SOCKET in the environment nothing is sent and no thread starts.
//
//   ops::NotifyReady(config::GetPort());   // after the admin server was started
//   ...
//   ops::NotifyStopping();                 // at the first signal
//
// Threads: call from the main thread. The pings come from one thread of the process-wide
// Notifier; they go on during the stop (it can take twice the grace), until the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ops {

class Notifier {
 public:
  Notifier() = default;
  ~Notifier();  // stops the pings and joins their thread
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Waits (up to `wait`) until 127.0.0.1:`port` accepts a connection, then sends READY=1 and
  // starts the watchdog pings when the manager asked for them. Nothing without NOTIFY_SOCKET.
  void Ready(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Sends STOPPING=1. Nothing without NOTIFY_SOCKET.
  void Stopping();

 private:
  void Ping(std::chrono::microseconds period);

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread pinger_;
};

// The process-wide Notifier's Ready and Stopping.
void NotifyReady(int64_t port);
void NotifyStopping();

}  // namespace ops
