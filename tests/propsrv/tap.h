// Captures what the process writes to a standard stream (fd 1 or 2) while it lives, readable
// at any moment, so a test can wait for a log line.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testutil {

class StreamTap {
 public:
  explicit StreamTap(int fd) : fd_(fd) {
    char path[] = "/tmp/prop-tap-XXXXXX";
    file_fd_ = ::mkstemp(path);
    path_ = path;
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(file_fd_, fd_);
  }
  ~StreamTap() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_fd_);
    ::unlink(path_.c_str());
  }
  std::string Text() const {
    std::fflush(nullptr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& needle) const {
    return Text().find(needle) != std::string::npos;
  }
  // Waits (polling the file) until `needle` was written or `timeout` passes.
  bool WaitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Contains(needle)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  int fd_;
  int file_fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace testutil
