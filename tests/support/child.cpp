/*
 * Starts a program with posix_spawnp and exchanges text with it through pipes. The constructor
 * leaves either a positive pid_ or a message in error_, and the other methods test pid_ or the
 * descriptors before they act. pid_ stays positive until Wait has reaped the process, which tells
 * Signal and the destructor whether there is still one to kill.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

Child::Child(ChildOptions options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's ends out of the started program; the copies that dup2 puts on 0
  // and 1 do not carry the flag and stay open there.
  if ((options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
      (options.stdout_file.empty() && ::pipe2(out, O_CLOEXEC) != 0)) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in[0] >= 0) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (out[1] >= 0) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (!options.stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, options.stdout_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!options.stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, options.stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());

  std::vector<char*> argv;
  // The pointers lead into the strings of options, which live until the constructor returns, past
  // the spawn call.
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (auto& e : *options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // posix_spawnp returns its error number instead of setting errno, so an empty argv yields EINVAL
  // in the same form.
  const int rc = options.argv.empty() ? EINVAL
                                      : posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(),
                                                     options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  if (in[0] >= 0) ::close(in[0]);
  // While the parent held a write end, ReadLine would never see the end of the output.
  if (out[1] >= 0) ::close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + (options.argv.empty() ? std::string("(nothing)") : options.argv[0]) +
             ": " + std::strerror(rc);
  }
}

Child::~Child() {
  CloseStdin();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// One read can bring several lines: of "a\nb\nc", this call returns "a" and pending_ keeps "b\nc"
// for the next.
std::string Child::ReadLine(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // Measured against one fixed deadline, so output that trickles in does not extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (stdout_fd_ < 0 || left.count() <= 0) return {};
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Child::WriteStdin(const std::string& bytes) {
  if (stdin_fd_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Child::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Makes a second call, such as the destructor's, do nothing.
  stdin_fd_ = -1;
}

void Child::Signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The system may reuse a reaped pid; -1 keeps later signals from reaching a stranger.
      pid_ = -1;
      return status;
    }
    if (r < 0 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;  // the destructor kills it
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
