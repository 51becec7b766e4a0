// The configuration service for tests: runs sim/config-server on a free loopback port over a
// temporary directory, and edits its namespace files. The destructor stops the server and removes
// the directory.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child.h"

namespace testsupport {

class ConfigServer {
 public:
  explicit ConfigServer(int hold_seconds = 5) {
    char tmpl[] = "/tmp/config-server-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string dir = (dir_ / "repo").string();
    std::filesystem::create_directories(dir);
    server_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {CONFIG_SERVER_BIN, "--dir", dir, "--hold", std::to_string(hold_seconds)}});
    if (!server_->ok()) throw std::runtime_error(server_->error());
    // "listening on 127.0.0.1:PORT"
    const std::string line = server_->ReadLine();
    if (line.rfind("listening on ", 0) != 0 || line.find(':') == std::string::npos) {
      Kill();
      throw std::runtime_error("config-server did not start: " + line);
    }
    addr_ = line.substr(13);
  }

  ~ConfigServer() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // host:port
  const std::string& Addr() const { return addr_; }
  // A temporary directory of the test's own, next to the server's files.
  std::filesystem::path Scratch() const { return dir_; }

  // Publishes a namespace file (whole, by rename).
  void Write(const std::string& app, const std::string& cluster, const std::string& ns,
             const std::string& content) {
    const auto d = dir_ / "repo" / app / cluster;
    std::filesystem::create_directories(d);
    const auto tmp = d / ("." + ns + ".tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << content;
    }
    std::filesystem::rename(tmp, d / ns);
  }

  // Answers every fetch of the namespace with `status` (0: serves it again).
  void FailFetches(const std::string& app, const std::string& cluster, const std::string& ns,
                   int status) {
    const auto d = dir_ / "repo" / app / cluster;
    std::filesystem::create_directories(d);
    if (status == 0) {
      std::filesystem::remove(d / ("." + ns + ".status"));
      return;
    }
    std::ofstream(d / ("." + ns + ".status"), std::ios::trunc) << status;
  }
  // How many fetches of the namespace were answered with a forced status.
  int FailedFetches(const std::string& app, const std::string& cluster, const std::string& ns) {
    std::ifstream in(dir_ / "repo" / app / cluster / ("." + ns + ".served"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  void Kill() { server_.reset(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<testsupport::Child> server_;
  std::string addr_;
};

// A hand-off between a handler thread and the test: Push from the handler, Pop waits.
template <class T>
class Inbox {
 public:
  void Push(T v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // The next item, or false after `limit`.
  bool Pop(T& out, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return false;
    out = std::move(items_.front());
    items_.erase(items_.begin());
    return true;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace testsupport
