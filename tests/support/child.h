// A child process for tests: an executable started with its arguments, environment and working
// directory, its standard output read line by line through a pipe or written to a file, and a
// pipe on its standard input when asked. The destructor kills (SIGKILL) and reaps it, so a
// failing test never leaves one running.
//
//   testsupport::Child sim({.argv = {CONFIG_SERVER_BIN, "--dir", dir}});
//   std::string line = sim.ReadLine();          // "listening on 127.0.0.1:PORT"
//   ...
//   testsupport::Child service({.argv = {CLUB_ADMIN_BIN}, .env = env,
//                               .stdout_file = dir / "stdout", .stderr_file = dir / "stderr"});
//   int status = service.Wait();
//
// Not thread-safe: one test thread owns a Child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
  std::vector<std::string> argv{};  // argv[0] is the executable (a path, or looked up in PATH)
  std::optional<std::vector<std::string>> env{};  // NAME=value entries; the test's own when absent
  std::filesystem::path dir{};                    // working directory; the test's own when empty
  std::filesystem::path stdout_file{};            // standard output to this file; a pipe when empty
  std::filesystem::path stderr_file{};  // standard error to this file; the test's own when empty
  bool stdin_pipe = false;              // a pipe on standard input (CloseStdin ends it)
};

class Child {
 public:
  explicit Child(ChildOptions options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when the process could not be started; error() says why.
  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // The next line of its standard output (without the newline), waiting up to `limit`; the empty
  // text when the output ends or the limit passes first.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Writes to its standard input (stdin_pipe); false when it is closed.
  bool WriteStdin(const std::string& bytes);
  void CloseStdin();

  // Sends a signal.
  void Signal(int signo);

  // Waits for it to end and returns the wait status (WIFEXITED and the others apply); -1 when it
  // was not started or the limit passed (it is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;  // read from stdout beyond the last line returned
  std::string error_;
};

// The whole content of a file; the empty text when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

}  // namespace testsupport
