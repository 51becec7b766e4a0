// The service executable's stop, as a process: SIGTERM while requests are in flight answers
// every one of them whole before the pool closes and the process exits 0; a second signal ends
// it at once; the operations port serves readiness and metrics from the live process.
//
// The service runs against the test servers (MariaDB, Redis), sim/config-server and the
// user/account simulator, whose UserInfoNoLoginData answers only after a delay (for a player it
// does not know, so the answer is all zeros): a userInfo request is in flight for that long.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/text.h"
#include "support/child.h"
#include "support/config_server.h"
#include "support/env.h"
#include "support/http_client.h"
#include "support/net.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kToken = "stop-test-token";

// The service with its peers; each test makes its own.
class Service {
 public:
  Service(int vesk_delay_ms, int grace_seconds, int shutdown_delay = 0) {
    dir_ = sim_.Scratch();
    vesk_port_ = testsupport::FreePort();
    {
      std::ofstream(dir_ / "players.json")
          << R"({"delays": {"UserInfoNoLoginData": )" << vesk_delay_ms << "}}";
    }
    vesk_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {VESK_SIM_BIN, "--port", std::to_string(vesk_port_), "--appid", "club-admin",
                 "--script", (dir_ / "players.json").string(), "--record",
                 (dir_ / "calls.jsonl").string()},
        .env = std::vector<std::string>{"VESK_SIM_AUTHKEY=stop-test-key"},
        .stderr_file = dir_ / "vesk-sim.log"});
    EXPECT_THAT(vesk_->ReadLine(), HasSubstr("listening"));

    port_ = testsupport::FreePort();
    ops_port_ = testsupport::FreePort();
    sim_.Write(
        "club-admin", "default", "club.yaml",
        text::Sprintf(R"(port: %d
run_mode: release
sign_key: "00112233445566778899aabbccddeeff"
debug_token: "%s"
shutdown_grace: %d
shutdown_delay: %d
ops_port: %d
log: {level: 2, savefile: false}
mysql: {host: "%s", database: "%s", username: "%s", password: "%s", max_idle: 2, max_conncetion: 8}
redis: {addr: "%s", password: "%s", db: 0, pool_size: 2, pool_timeout: 3}
propServer: {addr: 127.0.0.1, port: 1, timeout: 1}
brand: {id: 1, tag: t, domain: t.test, name: t, userfrom: 1}
kafka: {brokers: []}
alilog: {endpoint: ""}
vesk: {ip: 127.0.0.1, port: %d, max_pool_size: 2, app_id: club-admin, auth_key: stop-test-key}
)",
                      port_, kToken, grace_seconds, shutdown_delay, ops_port_,
                      testsupport::Env("CLUB_MYSQL_ADDR"), testsupport::Env("CLUB_MYSQL_DB"),
                      testsupport::Env("CLUB_MYSQL_USER"), testsupport::Env("CLUB_MYSQL_PASSWORD"),
                      testsupport::Env("CLUB_REDIS_ADDR"), testsupport::Env("CLUB_REDIS_PASSWORD"),
                      vesk_port_));
    service_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {CLUB_ADMIN_BIN},
        .env = std::vector<std::string>{"agollo_appid=club-admin", "agollo_ip=" + sim_.Addr(),
                                        "agollo_namespaces=club.yaml", "agollo_onenamespacemode=1",
                                        "agollo_tagname=yaml", "PATH=/usr/bin:/bin"},
        .stdout_file = dir_ / "stdout",
        .stderr_file = dir_ / "stderr"});
    EXPECT_TRUE(testsupport::Await([&] { return Get("/healthz").has_value() && Listening(); }))
        << Stderr() << Stdout();
  }

  bool Listening() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket c(io);
    boost::system::error_code ec;
    c.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }

  // One userInfo request on a connection of its own (the debug token admits it unsigned).
  std::optional<testsupport::Response> UserInfo() const {
    testsupport::Client c(port_);
    return c.Do("POST", "/v1/admin/userInfo", std::string("userid=1001&token=") + kToken);
  }
  std::optional<testsupport::Response> Get(const std::string& path) const {
    try {
      testsupport::Client c(ops_port_);
      return c.Do("GET", path);
    } catch (const std::exception&) {
      return std::nullopt;  // not listening (yet)
    }
  }
  // The user/account calls the simulator has received.
  int VeskCalls() const {
    std::ifstream in(dir_ / "calls.jsonl");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find("UserInfoNoLoginData") != std::string::npos;
    return n;
  }
  testsupport::Child& process() { return *service_; }
  std::string Stdout() const { return testsupport::ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return testsupport::ReadFile(dir_ / "stderr"); }

 private:
  testsupport::ConfigServer sim_;
  std::filesystem::path dir_;
  uint16_t vesk_port_ = 0, port_ = 0, ops_port_ = 0;
  std::unique_ptr<testsupport::Child> vesk_;
  std::unique_ptr<testsupport::Child> service_;
};

TEST(StopTest, SigtermAnswersEveryRequestInFlightThenExitsZero) {
  Service s(/*vesk_delay_ms=*/800, /*grace_seconds=*/10);
  constexpr int kRequests = 6;
  std::vector<std::optional<testsupport::Response>> answers(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] { answers[i] = s.UserInfo(); });
  }
  ASSERT_TRUE(testsupport::Await([&] { return s.VeskCalls() == kRequests; }));
  s.process().Signal(SIGTERM);
  for (auto& t : clients) t.join();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(answers[i]) << "request " << i << " lost\n" << s.Stdout();
    EXPECT_EQ(answers[i]->status, 200u);
    const auto body = nlohmann::json::parse(answers[i]->body);
    EXPECT_EQ(body["status"], 0) << answers[i]->body;
    EXPECT_TRUE(body["data"].is_object()) << answers[i]->body;
    EXPECT_FALSE(answers[i]->Header("X-Request-Id").empty());
  }
  const int status = s.process().Wait(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(s.Stderr(), HasSubstr(" receive signal:terminated, server stopping ...\n"));
  const std::string out = s.Stdout();
  EXPECT_THAT(out, HasSubstr("server stopped: every request answered"));
  EXPECT_THAT(out, HasSubstr("db close success!"));
}

TEST(StopTest, ASecondSignalEndsTheProcessAtOnce) {
  Service s(/*vesk_delay_ms=*/20000, /*grace_seconds=*/30);
  std::thread client([&] { (void)s.UserInfo(); });
  ASSERT_TRUE(testsupport::Await([&] { return s.VeskCalls() == 1; }));
  s.process().Signal(SIGINT);
  ASSERT_TRUE(testsupport::Await([&] {
    auto r = s.Get("/readyz");  // the stop has begun once readiness says so
    return r && r->body.find("\"stopping\":true") != std::string::npos;
  }));
  const auto start = std::chrono::steady_clock::now();
  s.process().Signal(SIGINT);
  const int status = s.process().Wait(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(s.Stderr(), HasSubstr(" receive signal:interrupt, server stopping ...\n"));
  EXPECT_THAT(s.Stdout(), HasSubstr("db close success!"));
  client.join();
}

// With shutdown_delay, a load balancer sees the stop on /readyz at once, while the service goes
// on accepting and answering new connections until the delay has passed.
TEST(StopTest, TheDelayKeepsServingWhileNotReady) {
  Service s(/*vesk_delay_ms=*/0, /*grace_seconds=*/5, /*shutdown_delay=*/3);
  s.process().Signal(SIGTERM);
  ASSERT_TRUE(testsupport::Await([&] {
    auto r = s.Get("/readyz");
    return r && r->status == 503u && r->body.find("\"stopping\":true") != std::string::npos;
  }));
  // A new connection during the delay is served; the drain has not begun (no "close").
  const auto answer = s.UserInfo();
  ASSERT_TRUE(answer) << s.Stdout();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["status"], 0) << answer->body;
  EXPECT_NE(answer->Header("Connection"), "close");
  EXPECT_EQ(s.process().Wait(30s), 0);
  const std::string out = s.Stdout();
  EXPECT_THAT(out, HasSubstr("server stopping: not ready, serving 3s more before the drain"));
  EXPECT_THAT(out, HasSubstr("server stopped: every request answered"));
}

TEST(StopTest, OperationsPortReportsReadinessAndMetricsOfTheLiveService) {
  Service s(/*vesk_delay_ms=*/0, /*grace_seconds=*/1);
  ASSERT_TRUE(s.UserInfo());
  auto metrics = s.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(
      metrics->body,
      HasSubstr("club_http_requests_total{route=\"/v1/admin/userInfo\",status=\"200\"} 1\n"));
  EXPECT_THAT(metrics->body, HasSubstr("club_peer_calls_total{peer=\"vesk\",result=\"ok\"} 1\n"));
  EXPECT_THAT(metrics->body, HasSubstr("club_mysql_pool_connections{state=\"open\"}"));

  auto ready = s.Get("/readyz");
  ASSERT_TRUE(ready);
  const auto body = nlohmann::json::parse(ready->body);
  // No prop server listens: the service is not ready, and says which peer is missing.
  EXPECT_EQ(ready->status, 503u) << ready->body;
  EXPECT_EQ(body["checks"]["mysql"], "ok") << ready->body;
  EXPECT_EQ(body["checks"]["redis"], "ok") << ready->body;
  EXPECT_EQ(body["checks"]["vesk"], "ok") << ready->body;
  EXPECT_EQ(body["checks"]["prop"], "not connected") << ready->body;
  s.process().Signal(SIGTERM);
  EXPECT_EQ(s.process().Wait(30s), 0);
}

}  // namespace
