// A prop server simulator for tests, benchmarks and the local stack.
//
// Listens on 127.0.0.1, speaks the prop server framing (same codec as the service), answers
// 4000 and 4001 with message 4002 and echoes heartbeats. Per user it keeps prop balances:
// a request with flag 0 adds each entry's value to the balance, flag 1 only reads; the answer
// carries every requested prop with its balance. The answer code is scriptable per user.
// Switches: a delay before each answer, stop answering, drop every connection, refuse new
// connections. Every decoded request is recorded.
//
// Thread-safe: the switches and the record may be used from any thread while connections run.
// Stop (and the destructor) closes the listener and every connection and joins their threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clients/prop/framing.h"
#include "core/error.h"

namespace propsim {

// One decoded request as the simulator read it.
struct Request {
  uint16_t MessageID = 0;  // 4000 or 4001
  uint32_t UserID = 0;
  std::vector<std::string> Ext;  // the three ext fields, trailing zeros cut
  std::string Optype;
  std::string RequestID;  // 32 hex digits
  uint8_t Flag = 0;
  uint32_t HallID = 0;                               // 4000 only
  prop::UUID Session;                                // 4000 only
  std::vector<std::pair<int32_t, int64_t>> Entries;  // in the order sent
  size_t BodySize = 0;
};

// One heartbeat as received.
struct Heartbeat {
  uint32_t Ts = 0;
  uint32_t Delay = 0;
};

class PropSim {
 public:
  PropSim();
  ~PropSim();
  PropSim(const PropSim&) = delete;
  PropSim& operator=(const PropSim&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and starts accepting.
  core::Error Start(uint16_t port = 0);
  void Stop();
  uint16_t Port() const { return port_; }
  std::string Addr() const;  // "127.0.0.1:<port>"

  // Switches.
  void SetCode(uint32_t user_id, int8_t code);  // answer code for a user (default 0)
  void SetDelay(std::chrono::milliseconds d);   // wait before each answer
  void SetSilent(bool silent);                  // decode requests, answer nothing
  void SetEchoHeartbeats(bool echo);            // default true
  // Answer with a request id one digit off the request's (an answer nobody waits for).
  void SetWrongRequestIDs(bool on) { wrong_ids_ = on; }
  // Echo each heartbeat's ts minus `ms`, so the client measures at least `ms` of delay.
  void SetHeartbeatEchoShift(uint32_t ms) { echo_shift_ms_ = ms; }
  void DropConnections();  // close every open connection now
  // Close every new connection as soon as it is accepted (a server restarting, or at its
  // limit); accepted connections are still counted.
  void SetCloseOnAccept(bool on) { close_on_accept_ = on; }
  // Stop reading from the connections (their data piles up in the kernel), or go on.
  void SetPaused(bool paused);
  // Writes raw bytes to every open connection (bad frames, garbage, half frames).
  void SendRaw(const std::vector<uint8_t>& bytes);
  // Encodes and writes a message to every open connection.
  void SendMessage(prop::Message message);

  // The record.
  std::vector<Request> Requests() const;
  std::vector<Heartbeat> Heartbeats() const;
  size_t Connections() const;  // connections currently open
  size_t Accepted() const;     // connections accepted since Start
  void ClearRecord();
  // Waits until `pred()` holds over the record or `timeout` passes; true when it held.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  // Balances.
  int64_t Balance(uint32_t user_id, int32_t prop_id) const;

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(const std::shared_ptr<Conn>& c);
  void Answer(Conn& c, const prop::Message& m);
  void Notify();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // the record changed
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> conn_threads_;
  std::map<uint32_t, int8_t> codes_;
  std::map<std::pair<uint32_t, int32_t>, int64_t> balances_;
  std::vector<Request> requests_;
  std::vector<Heartbeat> heartbeats_;
  size_t accepted_ = 0;
  std::atomic<int64_t> delay_ms_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> echo_heartbeats_{true};
  std::atomic<bool> close_on_accept_{false};
  std::atomic<bool> wrong_ids_{false};
  std::atomic<uint32_t> echo_shift_ms_{0};
  bool paused_ = false;  // guarded by mu_; cv_ announces its changes
  bool record_ = true;

 public:
  // Benchmarks: stop keeping the record (answers only).
  void SetRecording(bool on) {
    std::lock_guard lock(mu_);
    record_ = on;
  }
};

// Parses a 4000/4001 request body; an error when it is shorter than its fixed part.
core::Result<Request> ParseRequest(uint16_t message_id, std::span<const uint8_t> body);

core::Error ParseRequestInto(uint16_t message_id, std::span<const uint8_t> body, Request& out);

// The body of a 4002 answer.
prop::Bytes BuildAnswer(uint32_t user_id, const std::string& request_id, int8_t code,
                        const std::vector<std::pair<int32_t, int64_t>>& entries);
void BuildAnswerInto(prop::Bytes& out, uint32_t user_id, const std::string& request_id, int8_t code,
                     const std::vector<std::pair<int32_t, int64_t>>& entries);

}  // namespace propsim
