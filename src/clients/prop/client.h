// The prop server client: request/answer matching over one Socket, kept up by reconnection.
//
// `Client` sends prop-change requests (4001 `Action`, 4000 `ActionWithSession`) and waits for
// the 4002 answer that carries the same request id, at most `RequestTimeout` seconds. When the
// connection drops, every waiting call returns the closed result at once, calls made while it
// is down return it without sending, and the client's reconnection thread dials again every
// `RetryConnInterval` seconds, without limit, until it succeeds or the client is stopped.
// A client whose first connection failed starts down and reconnects the same way.
//
// Thread-safe: any number of threads may call at once (each blocks in its own call). `Stop`
// (and the destructor) ends the reconnection thread and the socket and joins them; it must not
// run on a handler thread. The process-wide client is made by InitClient and lives until
// ShutdownClient.
#pragma once

#include <array>
#include <atomic>
#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clients/prop/messages.h"
#include "clients/prop/socket.h"
#include "core/error.h"

namespace prop {

// A request id as the answers carry it: 32 lowercase hex digits.
using RequestID = std::array<char, 32>;

// Prop values by prop id: sorted, with room for ten entries before it allocates.
using PropValues =
    boost::container::flat_map<int32_t, int64_t, std::less<int32_t>,
                               boost::container::small_vector<std::pair<int32_t, int64_t>, 10>>;

// The outcome of a call.
struct Result {
  int8_t Code = 0;  // the server's result code; -1 for a failure of the client itself
  core::Error Err;  // the code's error, or the local failure; none on success
  PropValues Data;  // prop id -> value from the answer
  // The request was handed to the connection, so the server may have acted on it even when no
  // answer came (a time-out, a drop while waiting). False: nothing left the process.
  bool Sent = false;
  bool IsOK() const { return (Code == 0 || Code == 7) && !Err; }
};

// The shared failures.
extern const core::Error ErrClientClosed;    // "client has closed"
extern const core::Error ErrRequestTimeout;  // "request timeout"

class Client {
 public:
  // What New gives: the client, and the error of its first dial (none when it connected).
  struct Dialed {
    std::shared_ptr<Client> client;
    core::Error dial_error;
  };

  // Applies the defaults to `config` and dials. On failure the client still exists, down and
  // reconnecting in the background; the dial error is returned beside it.
  static Dialed New(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Message 4001: a prop change without a session. At most ten props.
  Result Action(std::string_view optype, uint32_t user_id, const std::map<int32_t, int64_t>& props,
                uint8_t flag, std::span<const std::string> ext);
  // Message 4000: a prop change in the player's session (`session`: the token's 32 hex digits).
  Result ActionWithSession(std::string_view optype, uint32_t user_id, uint32_t hall_id,
                           std::string_view session, const std::map<int32_t, int64_t>& props,
                           uint8_t flag, std::span<const std::string> ext);
  // As Action, with the request id drawn by the caller (GenerateUUID), so that it can record the
  // id before the request leaves and match a late answer to it.
  Result ActionWithID(const UUID& request_id, std::string_view optype, uint32_t user_id,
                      const std::map<int32_t, int64_t>& props, uint8_t flag,
                      std::span<const std::string> ext);

  // Told of every answer that no call waits for: its caller gave up (time-out, drop) before it
  // came, or its id was never sent by this client. Runs on the connection's thread: must be
  // quick and must not call the client. Replaces the previous handler; null removes it.
  using LateAnswerHandler = std::function<void(const RequestID&, const Result&)>;
  void SetLateAnswerHandler(LateAnswerHandler handler);

  // The current values of `ids` ("getdata", flag 1): every id with its value, or an empty
  // map when the client is down, `ids` is empty or the call failed.
  std::map<int32_t, int64_t> GetOnlineProps(uint32_t user_id, std::span<const int32_t> ids);

  // Sends `message` and waits for the answer to `request_id`.
  Result Send(const RequestID& request_id, Message& message);

  // Closes the current socket without reconnecting (a requested close).
  void Close();
  // Close, then end the reconnection thread and join every thread of the client.
  void Stop();

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  const Config& config() const { return config_; }
  // The current socket's heartbeat delay in milliseconds (0 while down).
  uint32_t HeartbeatDelay() const;
  // When the current connection last had a heartbeat answer (or was made, before its first);
  // the zero time point while down.
  std::chrono::steady_clock::time_point LastHeartbeatAnswer() const;
  // Blocks until the client is connected, or `timeout` passes; true when connected.
  bool WaitConnected(std::chrono::milliseconds timeout) const;

 private:
  struct Pending;
  explicit Client(Config config);

  std::unique_ptr<Socket> MakeSocket(TcpConn conn);
  core::Error Recv(const Message& message);
  void OnClose(Socket& socket, bool requested);
  void ReconnLoop();
  void FailPending();
  Result Call(uint16_t message_id, std::string_view optype, uint32_t user_id, uint32_t hall_id,
              std::string_view session, const std::map<int32_t, int64_t>& props, uint8_t flag,
              std::span<const std::string> ext, const UUID* request_id = nullptr);

  Config config_;
  std::chrono::seconds timeout_;
  std::unique_ptr<Pending> pending_;
  std::atomic<int> in_flight_{0};  // calls between their frame and their result
  std::mutex late_mu_;             // guards late_answer_
  LateAnswerHandler late_answer_;

  mutable std::shared_mutex mu_;  // guards socket_ against replacement
  std::unique_ptr<Socket> socket_;
  std::atomic<bool> closed_{true};

  // Reconnection: the drop handler raises `down_`; the thread dials until it succeeds.
  mutable std::mutex state_mu_;
  mutable std::condition_variable state_cv_;
  bool down_ = false;
  bool stopping_ = false;
  std::unique_ptr<Socket> retired_;  // the dropped socket, joined by the reconnection thread
  std::thread reconn_thread_;
};

// The process-wide client. InitClient makes it once (later calls return no error and change
// nothing); when the first connection fails the client is kept, reconnecting in the
// background, and the dial error is returned.
core::Error InitClient(Config config);
// The process-wide client, or null before InitClient (and after ShutdownClient). The pointer
// stays valid for the life of the process: a client that was shut down answers every call
// with the closed result.
Client* DefaultClient();
// Stops and forgets the process-wide client (tests, orderly shutdown).
void ShutdownClient();

}  // namespace prop
