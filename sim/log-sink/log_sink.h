// A log service endpoint for tests, benchmarks and the local stack: it takes PutLogs requests
// over HTTP/1.1 (keep-alive) on 127.0.0.1, checks each one as the service would (the V1
// signature with the access key it was given, Content-MD5, the date's skew, the api version),
// lz4-decompresses the body, decodes the LogGroup and keeps the records that arrived, in
// arrival order. Switches make it answer 400, 404, 500 (or any status), wait before answering,
// or read requests and never answer.
//
//   logsink::Server sink({.access_key_id = "id", .access_key_secret = "secret"});
//   ASSERT_FALSE(sink.Start());
//   ... endpoint sink.Endpoint() ...
//   ASSERT_TRUE(sink.WaitForRecords(1, std::chrono::seconds(5)));
//   EXPECT_EQ(sink.Records()[0].logstore, "promoter_sale_log");
//
// A request that fails a check is answered as the service answers it (401 SignatureNotMatch,
// 400 with an errorCode, 404 for another path) and counted in Rejected(); its records are not
// kept. A switched status is answered after the checks pass, and its records are not kept
// either (the batch was refused).
//
// Threads: one accept thread and one thread per connection, all owned by the server; Stop (and
// the destructor) closes every connection and joins them. Every other member may be called from
// any thread while it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sim/common/server.h"

namespace logsink {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One log as it arrived.
struct Record {
  std::string project;  // the Host header's first label
  std::string logstore;
  std::string topic;
  std::string source;
  uint32_t time = 0;
  Pairs contents;  // in the order sent
  Pairs tags;      // the LogGroup's tags
};

// One request as it arrived, whatever its answer.
struct RequestInfo {
  std::string target;  // path and query
  std::string host;
  std::string date;
  std::string compress_type;
  std::size_t body_bytes = 0;
  std::size_t raw_size = 0;
  std::size_t logs = 0;
  unsigned status = 0;     // the answer; 0: none (silent)
  std::string error_code;  // the errorCode answered, if any
  std::chrono::steady_clock::time_point at;
};

struct Options {
  std::string access_key_id = "sink-access-key-id";
  std::string access_key_secret = "sink-access-key-secret";
  bool record = true;                 // keep records and requests (benchmarks: only count)
  std::size_t max_body = 64 << 20;    // larger bodies: 400 PostBodyTooLarge
  std::chrono::minutes max_skew{15};  // a Date further from now: 400 RequestTimeExpired
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and starts accepting.
  core::Error Start(uint16_t port = 0);
  void Stop();
  uint16_t port() const { return port_; }
  std::string Endpoint() const;  // "127.0.0.1:<port>"

  // --- Switches.
  // Answer every request that passes the checks with `status` (0: normal, 200 and kept).
  void SetStatus(unsigned status);
  // Answer the next `count` such requests with `status`, then go back to SetStatus's answer.
  void FailNext(unsigned status, int count);
  void SetDelay(std::chrono::milliseconds delay);  // before each answer
  // Read requests and answer none (each connection is closed when silence ends or on Stop).
  void SetSilent(bool silent);
  // Called with each kept record, on the connection's thread (the local stack prints them).
  void OnRecord(std::function<void(const Record&)> callback);
  // Called with each request once it is answered (or left unanswered), on its thread.
  void OnRequest(std::function<void(const RequestInfo&)> callback);

  // --- The record.
  std::vector<Record> Records() const;
  std::vector<RequestInfo> Requests() const;
  std::size_t RequestCount() const;
  std::size_t RecordCount() const;  // counted even when not recording
  std::size_t Rejected() const;     // requests refused by the checks
  std::size_t Connections() const;  // accepted since Start
  std::size_t OpenConnections() const;
  bool WaitForOpenConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Bytes of every request read: request line, headers as sent (one "Name: value\r\n" each),
  // the blank line and the body.
  uint64_t BytesReceived() const;
  void Clear();
  // Waits until `pred()` holds or `timeout` passes; true when it held. `pred` runs under the
  // server's lock, so it must not call the server.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  bool WaitForRecords(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Serve(int fd);

  const Options options_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // the record or a switch changed
  bool stopping_ = false;
  std::size_t open_ = 0;  // connections being served
  std::size_t accepted_ = 0;
  unsigned status_ = 0;
  std::deque<unsigned> fail_next_;
  std::chrono::milliseconds delay_{0};
  bool silent_ = false;
  std::function<void(const Record&)> on_record_;
  std::function<void(const RequestInfo&)> on_request_;
  std::vector<Record> records_;
  std::vector<RequestInfo> requests_;
  std::size_t request_count_ = 0;
  std::size_t record_count_ = 0;
  std::size_t rejected_ = 0;
  uint64_t bytes_received_ = 0;
  simnet::ConnectionServer connections_{[this](int fd) { Serve(fd); }};  // last: stops first
};

}  // namespace logsink
