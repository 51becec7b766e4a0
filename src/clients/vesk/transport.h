// The user/account service's transport: one TCP connection carrying Hprose requests and answers
// in full-duplex packets, matched by request id, so any number of calls share the connection.
//
// Packet, both directions, integers big-endian:
//   u32 0x80000000 | body length, u32 request id, body.
// A received packet whose bit 31 is clear carries no id (half duplex); it cannot be matched and
// is read and dropped. A received body longer than MaxPacketSize (16 MiB unless set) closes the
// connection: a corrupt length never makes us allocate more than the bound.
//
// Thread-safe: SendAndReceive may run on any number of threads at once; Connect and Close are
// serialised inside. Calls waiting when the connection is replaced fail, so the owner renews it
// when none is in progress (the call handler does so under its write lock). Per connection the
// client owns a send thread and a receive thread; Close (and the destructor) stops and joins
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vesk {

class FullDuplexTCPClient {
 public:
  static constexpr int kDefaultMaxConcurrentRequests = 51200;
  static constexpr uint32_t kDefaultMaxPacketSize = 16u << 20;
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  // uri: "tcp4://host:port/". Nothing is opened until Connect.
  explicit FullDuplexTCPClient(std::string uri);
  ~FullDuplexTCPClient();
  FullDuplexTCPClient(const FullDuplexTCPClient&) = delete;
  FullDuplexTCPClient& operator=(const FullDuplexTCPClient&) = delete;

  // Settings; take effect at the next Connect (the time-out at the next call).
  void SetMaxConcurrentRequests(int n);  // below 1: the default
  void SetMaxPacketSize(uint32_t bytes);
  void SetTimeout(std::chrono::milliseconds timeout);

  // Opens the connection (closing the current one first, so one connection and one pair of
  // threads exist at a time). Errors read like "dial tcp4 127.0.0.1:9: connect: connection
  // refused".
  core::Error Connect();

  // Sends one request body under the next request id and waits for its answer body: the first
  // of the answer, the time-out ("timeout") and the connection closing (its error). On a closed
  // connection: "The Client is already closed".
  core::Result<std::string> SendAndReceive(std::string body);

  // Closes the connection; waiting calls fail with "The Client is already closed". Joins the
  // connection's threads. Idempotent.
  void Close();

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  const std::string& URI() const { return uri_; }
  int MaxConcurrentRequests() const { return max_concurrent_; }
  // Requests holding a slot now (sent or queued, not yet answered, timed out or failed).
  int InFlight() const;

 private:
  struct Waiter;
  struct Conn;
  struct Shared;

  void CloseWithError(const std::shared_ptr<Conn>& conn, const core::Error& err);
  void SendLoop(std::shared_ptr<Conn> conn);
  void ReceiveLoop(std::shared_ptr<Conn> conn);
  void HandOver(std::vector<std::pair<uint32_t, std::string>>& ready);
  void CloseLocked();
  void ReleaseSlotLocked();

  const std::string uri_;
  int max_concurrent_ = kDefaultMaxConcurrentRequests;
  uint32_t max_packet_ = kDefaultMaxPacketSize;
  std::atomic<int64_t> timeout_ms_{kDefaultTimeout.count()};
  std::atomic<uint32_t> next_id_{0};
  std::atomic<bool> closed_{true};
  std::unique_ptr<Shared> shared_;  // limiter, answer map, current connection
};

// The text every call on a closed connection fails with.
inline constexpr std::string_view kErrClosed = "The Client is already closed";

}  // namespace vesk
