// Test fixture part: runs sim/config-server on a free loopback port over a temporary
// directory, and edits its namespace files. The destructor stops the server and removes the
// directory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace testsim {

class ConfigServer {
 public:
  explicit ConfigServer(int hold_seconds = 5) {
    char tmpl[] = "/tmp/config-server-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const std::string hold = std::to_string(hold_seconds);
    const std::string dir = (dir_ / "repo").string();
    std::filesystem::create_directories(dir);
    const char* argv[] = {CONFIG_SERVER_BIN, "--dir", dir.c_str(), "--hold", hold.c_str(), nullptr};
    const int rc = posix_spawn(&pid_, CONFIG_SERVER_BIN, &fa, nullptr,
                               const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start " CONFIG_SERVER_BIN);
    }
    // "listening on 127.0.0.1:PORT\n"
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[128];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      Kill();
      throw std::runtime_error("config-server did not start: " + line);
    }
    addr_ = line.substr(13, line.find('\n') - 13);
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

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string addr_;
};

// Waits (bounded) until `cond` holds, checking it every few milliseconds.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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

}  // namespace testsim
