// A stand-in for the platform's user/account service, for tests, benchmarks and the local stack.
//
// It listens on 127.0.0.1, speaks Hprose in full-duplex packets (half-duplex packets are
// answered too), checks every request's signed prefix "AppID|time|md5(AppID&time&AuthKey)"
// followed by the client info and one zero byte (a wrong or missing signature is refused with an
// "E" reply), and answers UserInfoNoLoginData, SmsCaptcha, LuaCMD and Procedure from a
// scriptable table. Every request is recorded (the most recent RecordLimit of them) so a test
// can assert what was sent.
//
// Scripting: an Answer is chosen by method (case-insensitive) and key: the user id for
// UserInfoNoLoginData, the phone for SmsCaptcha, the "cmd" text for LuaCMD, the procedure name
// for Procedure, the first argument's text for any other method. A rule for the exact key wins
// over one for the key "" (every key); without a rule the defaults below answer.
//
// Thread-safe. Start/Stop own the accept thread, one reader thread per connection and one thread
// that sends delayed answers; Stop (and the destructor) closes every connection and joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/hprose/hprose.h"
#include "core/error.h"

namespace vesksim {

struct Answer {
  hprose::Value result;                // sent as "R" result, unless error or raw is set
  std::optional<std::string> error;    // sent as "E" text
  std::chrono::milliseconds delay{0};  // the answer leaves this long after the request arrived
  // Replaces what goes on the wire: given the request id and the framed answer, returns the
  // bytes to write (for broken packets, half-duplex packets, oversized lengths).
  std::function<std::string(uint32_t id, const std::string& framed)> raw;
  int times = -1;  // how many requests this rule answers; -1: every one
};

// One request as it arrived.
struct Record {
  uint64_t connection = 0;  // which accepted connection it came on: 1, 2, ...
  uint32_t id = 0;
  bool full_duplex = true;
  std::string body;  // the whole request body, prefix included
  std::string app_id;
  std::string time;  // the decimal Unix time of the prefix
  std::string md5;
  std::string client_info;
  bool signature_ok = false;
  std::string method;
  hprose::List args;
};

class Server {
 public:
  struct Options {
    std::string app_id = "10001";
    std::string auth_key = "sim-auth-key";
    uint16_t port = 0;  // 0: a free port
    size_t record_limit = 100000;
  };

  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (the port of the last Start when 0 and restarted) and starts serving.
  core::Error Start();
  void Stop();
  uint16_t port() const { return port_; }

  // Script rules; later rules for the same method and key replace earlier ones.
  void On(std::string method, std::string key, Answer answer);
  void SetUser(uint64_t id, std::string json);
  void SetSms(std::string phone, hprose::Value answer);
  void SetLuaCMD(std::string cmd, int64_t code, std::string text);
  void SetProcedure(std::string name, hprose::Value result);
  void SetError(std::string method, std::string text, int times = -1);
  void SetDelay(std::string method, std::string key, std::chrono::milliseconds delay);
  void Clear();  // forgets every rule

  // The recorded requests, oldest first, and the count of every request since Start.
  std::vector<Record> Calls() const;
  uint64_t CallCount() const;
  void ClearCalls();
  // Waits until CallCount() reaches n; false after the time-out.
  bool WaitCalls(uint64_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted since construction.
  uint64_t Accepted() const;
  // Closes every open connection (the listener stays).
  void DropConnections();
  // Also hands every record to `sink` as it arrives (on the connection's thread, in order).
  void SetRecordSink(std::function<void(const Record&)> sink);

  // Defaults.
  static constexpr const char* kUnknownUser = "{\"result\":1,\"msg\":\"user not exist\",\"id\":0}";
  static constexpr const char* kBadSignature = "invalid signature";

 private:
  struct Conn;
  void AcceptLoop();
  void ReadLoop(std::shared_ptr<Conn> conn);
  void DelayLoop();
  // Answers one request body: the framed bytes to write now, or schedules them.
  void Handle(const std::shared_ptr<Conn>& conn, bool duplex, uint32_t id, std::string body,
              std::string& out);
  Answer Choose(const std::string& method, const std::string& key);  // under mu_
  static Answer DefaultAnswer(const std::string& method);

  const Options options_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;  // rules, records, connections
  mutable std::condition_variable calls_cv_;
  std::map<std::pair<std::string, std::string>, Answer> rules_;
  std::deque<Record> records_;
  std::function<void(const Record&)> sink_;
  uint64_t call_count_ = 0;
  uint64_t accepted_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> readers_;

  std::mutex delay_mu_;
  std::condition_variable delay_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<std::weak_ptr<Conn>, std::string>>
      delayed_;
  bool stopping_ = false;
  std::thread delayer_;
};

// Turns a JSON text into an Hprose value (objects become maps with text keys); for scripts.
core::Result<hprose::Value> ValueFromJson(const std::string& json);

}  // namespace vesksim
