// The service manager's notifications, received on a datagram socket of the test's own as
// systemd would receive them.
#include "ops/notify.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"

namespace {

// A listening loopback port (the admin server) and the notification socket.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);

    path_ = std::filesystem::temp_directory_path() / text::Sprintf("notify-%d.sock", ::getpid());
    std::filesystem::remove(path_);
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(listener_);
    ::close(socket_);
    std::filesystem::remove(path_);
  }

  // The messages that arrive within `ms` milliseconds.
  std::vector<std::string> Receive(int ms) {
    std::vector<std::string> out;
    pollfd p{socket_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[256];
      const ssize_t n = ::recv(socket_, buf, sizeof buf, 0);
      if (n > 0) out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

  int listener_ = -1, socket_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path path_;
};

int Count(const std::vector<std::string>& messages, const std::string& what) {
  int n = 0;
  for (const auto& m : messages) n += m == what;
  return n;
}

TEST_F(NotifyTest, ReadyPingsAtHalfTheWatchdogIntervalAndStopping) {
  ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  ops::Notifier notifier;
  notifier.Ready(port_);
  const auto first = Receive(550);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "READY=1");
  // Every 100 ms: one at once and about five more; a generous floor, no ceiling on speed.
  EXPECT_GE(Count(first, "WATCHDOG=1"), 3);
  notifier.Stopping();
  EXPECT_EQ(Count(Receive(50), "STOPPING=1"), 1);
}

TEST_F(NotifyTest, NoWatchdogPingsUnlessTheManagerAsked) {
  ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  ops::Notifier notifier;
  notifier.Ready(port_);
  notifier.Stopping();
  EXPECT_EQ(Receive(300), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST_F(NotifyTest, NothingWithoutAServiceManager) {
  ::setenv("WATCHDOG_USEC", "100000", 1);
  ops::Notifier notifier;
  // A port that accepts nothing: without NOTIFY_SOCKET it is not even waited for.
  ::close(listener_);
  listener_ = -1;
  notifier.Ready(port_, std::chrono::seconds(30));
  notifier.Stopping();
  EXPECT_TRUE(Receive(300).empty());
}

}  // namespace
