// A stand-in for the platform's static file server, serving the sensitive-word dictionary for
// tests and the local stack.
//
//   dictsim::Server server({});
//   server.SetFile("ab\nabc\n");   // GET and HEAD of /dict/badwords.txt answer it
//   server.Start();                // 127.0.0.1, a free port
//   "http://127.0.0.1:" + std::to_string(server.port()) + dictsim::kPath
//
// The file is served at kPath (any query) with its "Content-MD5": the Base64 of its MD5, padded
// (24 characters) by default. Switches: the header padded, unpadded (22 characters), absent or
// a given text, and absent from GET answers only; another status for HEAD and for GET; a delay
// before each answer; a GET whose body is cut short (its Content-Length promises more than is
// sent); a new file at any time. Any other path is answered 404. One request per connection, then
// the connection closes.
//
// Thread-safe. Start/Stop own the accept thread and one thread per connection
// (simnet::ConnectionServer); Stop (and the destructor) closes every connection and waits for
// their threads to end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "sim/common/server.h"

namespace dictsim {

inline constexpr const char* kPath = "/dict/badwords.txt";

enum class Md5Header { kPadded, kUnpadded, kAbsent, kCustom };

class Server {
 public:
  struct Options {
    uint16_t port = 0;  // 0: a free port
    // When set, the file is read from this path at each request (so editing it serves a new
    // file); SetFile is then ignored.
    std::string path;
  };

  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  core::Error Start();
  void Stop();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + kPath
  std::string URL() const;

  void SetFile(std::string content);
  void SetMd5(Md5Header mode, std::string custom = {});
  void SetHeadStatus(int status);
  void SetGetStatus(int status);
  void SetDelay(std::chrono::milliseconds delay);
  void SetTruncatedGet(bool truncated);
  // GET answers without "Content-MD5" (HEAD answers keep it).
  void SetGetWithoutMd5(bool without);

  // Requests answered since Start (any path).
  int Heads() const { return heads_.load(); }
  int Gets() const { return gets_.load(); }

  // The Content-MD5 of a content, padded or not.
  static std::string ContentMd5(const std::string& content, bool padded = true);

 private:
  void Serve(int fd);
  std::string Answer(const std::string& method, const std::string& target);

  const Options options_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;            // everything below
  std::condition_variable stop_cv_;  // stopping_
  bool stopping_ = false;
  std::string file_;
  Md5Header md5_ = Md5Header::kPadded;
  std::string custom_md5_;
  int head_status_ = 200;
  int get_status_ = 200;
  std::chrono::milliseconds delay_{0};
  bool truncated_ = false;
  bool get_without_md5_ = false;

  std::atomic<int> heads_{0};
  std::atomic<int> gets_{0};
  simnet::ConnectionServer connections_{[this](int fd) { Serve(fd); }};  // last: stops first
};

}  // namespace dictsim
