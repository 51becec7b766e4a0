// The HTTP server's graceful drain: requests in flight are answered whole and told the
// connection ends, idle connections close, new connections are refused, and a drain that
// outlasts its grace says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "http/http.h"
#include "support/env.h"
#include "support/http_client.h"

namespace {

using namespace std::chrono_literals;

// Tries one blocking connect to loopback. A refusal lands in `ec` instead of throwing, and the
// socket closes on return, so a successful probe leaves no connection behind.
bool Connects(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

struct SlowServer {
  explicit SlowServer(std::chrono::milliseconds handler_time) {
    router.POST("/slow", [this, handler_time](http::Context& c) {
      // Counted before the sleep, so a test that sees the count knows the handler is running and
      // its request is in flight.
      ++entered;
      std::this_thread::sleep_for(handler_time);
      // Larger than a socket buffer takes at once: the answer's end is written asynchronously.
      c.Write(core::Answer{200, "text/plain", std::string(4 << 20, 'x')});
    });
    router.POST("/fast", [](http::Context& c) { c.Write(core::Answer{200, "text/plain", "ok"}); });
    http::Options o;
    o.address = "127.0.0.1";
    server = std::make_unique<http::Server>(o, router);
    const core::Error err = server->Start();
    EXPECT_FALSE(err) << err.Text();
  }
  // Declared before `server`, and so destroyed after it: the handlers reach this counter through
  // `this`.
  std::atomic<int> entered{0};
  http::Router router;
  std::unique_ptr<http::Server> server;
};

TEST(DrainTest, RequestsInFlightAreAnsweredWholeNewConnectionsRefusedIdleOnesClosed) {
  SlowServer s(400ms);
  const uint16_t port = s.server->Port();
  testsupport::Client idle(port);
  ASSERT_TRUE(idle.Do("POST", "/fast"));  // answered: now waits for its next request

  constexpr int kClients = 8;
  std::vector<std::optional<testsupport::Response>> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      testsupport::Client c(port);
      answers[i] = c.Do("POST", "/slow");
    });
  }
  // Draining before every handler has been entered could refuse a client that is still connecting,
  // and its answer would then be missing.
  ASSERT_TRUE(testsupport::Await([&] { return s.entered.load() == kClients; }));

  std::atomic<bool> drained{false};
  // Drain blocks until it has a result, so it runs on its own thread while the test probes the
  // port and the idle connection.
  std::thread drainer([&] { drained = s.server->Drain(10s); });
  EXPECT_TRUE(testsupport::Await([&] { return !Connects(port); }, 5s))
      << "the listening socket stays open while draining";
  EXPECT_TRUE(idle.ClosedByServer()) << "an idle connection is closed without an answer";

  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(answers[i]) << "request " << i << " lost";
    EXPECT_EQ(answers[i]->status, 200u);
    EXPECT_EQ(answers[i]->body.size(), std::size_t{4} << 20) << "answer " << i << " cut";
    EXPECT_FALSE(answers[i]->keep_alive) << "a drained answer ends its connection";
  }
  drainer.join();
  EXPECT_TRUE(drained.load());
  s.server->Stop();
}

TEST(DrainTest, GivesUpAfterTheGrace) {
  // The handler needs 1500ms and the grace is 200ms, so Drain must return false. The 1000ms bound
  // below falls before the handler's end, which shows that Drain did not simply wait for it.
  SlowServer s(1500ms);
  std::thread client([&] {
    testsupport::Client c(s.server->Port());
    (void)c.Do("POST", "/slow");
  });
  ASSERT_TRUE(testsupport::Await([&] { return s.entered.load() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.server->Drain(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // The client thread uses `s` by reference and must end before `s` goes away.
  client.join();  // the handler still answers
  s.server->Stop();
}

}  // namespace
