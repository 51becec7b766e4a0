// The service's readiness checks of its two TCP peers, through the operations server, against
// the simulators as processes: a peer stopped by SIGSTOP keeps its connection open and answers
// nothing, and /readyz must say so within the check's bound, naming the reason; once it runs
// again, the service is ready again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "clients/prop/client.h"
#include "clients/vesk/vesk.h"
#include "ops/ops.h"
#include "support/child.h"
#include "support/env.h"
#include "support/http_client.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The two simulators, the process-wide clients of the service connected to them (a heartbeat
// every second), and an operations server with the service's "vesk" and "prop" checks.
class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t vesk_port = FreePort();
    vesk_sim_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {VESK_SIM_BIN, "--port", std::to_string(vesk_port), "--appid", "club-admin"},
        .env = std::vector<std::string>{"VESK_SIM_AUTHKEY=readiness-key"}});
    ASSERT_THAT(vesk_sim_->ReadLine(), HasSubstr("listening"));
    const uint16_t prop_port = FreePort();
    prop_sim_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {PROP_SIM_BIN, "--port", std::to_string(prop_port), "--no-record"}});
    ASSERT_THAT(prop_sim_->ReadLine(), HasSubstr("listening"));

    vesk::Option option;
    option.IP = "127.0.0.1";
    option.Port = vesk_port;
    option.AppID = "club-admin";
    option.AuthKey = "readiness-key";
    auto instance = vesk::NewInstance(option);
    ASSERT_TRUE(instance) << instance.error().Text();
    vesk::SetInstance(std::move(instance).value());
    prop::Config config;
    config.Addr = "127.0.0.1:" + std::to_string(prop_port);
    config.Heartbeat = 1;
    ASSERT_FALSE(prop::InitClient(config));

    std::vector<ops::Check> checks;
    for (ops::Check& c : ops::ServiceChecks()) {
      if (c.name == "vesk" || c.name == "prop") checks.push_back(std::move(c));
    }
    server_ = std::make_unique<ops::Server>(
        ops::Options{.port = 0, .checks = std::move(checks), .metrics = &metrics_});
    ASSERT_FALSE(server_->Start());
  }

  void TearDown() override {
    for (auto* sim : {vesk_sim_.get(), prop_sim_.get()}) {
      if (sim != nullptr) sim->Signal(SIGCONT);
    }
    server_.reset();
    prop::ShutdownClient();
    vesk::SetInstance(nullptr);
  }

  // /readyz: its status and its checks.
  std::pair<unsigned, nlohmann::json> Ready() {
    testsupport::Client c(server_->Port());
    auto r = c.Do("GET", "/readyz");
    if (!r) return {0, {}};
    return {r->status, nlohmann::json::parse(r->body)["checks"]};
  }

  ops::Metrics metrics_{{}};
  std::unique_ptr<testsupport::Child> vesk_sim_, prop_sim_;
  std::unique_ptr<ops::Server> server_;
};

TEST_F(Readiness, AStoppedUserAccountServiceIsSeenWithinTheCheckBound) {
  ASSERT_TRUE(testsupport::Await([&] { return Ready().first == 200; })) << Ready().second;
  vesk_sim_->Signal(SIGSTOP);
  // Each /readyz is answered within the bound: the first finds the call unanswered, a later one
  // finds it still waiting.
  for (int i = 0; i < 2; ++i) {
    const auto [status, checks] = Ready();
    EXPECT_EQ(status, 503u) << checks;
    EXPECT_THAT(checks["vesk"].get<std::string>(), StartsWith("timeout")) << checks;
    EXPECT_EQ(checks["prop"], "ok") << checks;
  }
  vesk_sim_->Signal(SIGCONT);
  EXPECT_TRUE(testsupport::Await([&] { return Ready().first == 200; }, 60s)) << Ready().second;
}

TEST_F(Readiness, ASilentPropServerFailsOnceItsHeartbeatsGoUnanswered) {
  ASSERT_TRUE(testsupport::Await([&] { return Ready().first == 200; })) << Ready().second;
  prop_sim_->Signal(SIGSTOP);
  // A heartbeat a second, and a second's margin: a few seconds without an answer.
  nlohmann::json checks;
  ASSERT_TRUE(testsupport::Await(
      [&] {
        auto r = Ready();
        checks = r.second;
        return r.first == 503;
      },
      10s));
  EXPECT_THAT(checks["prop"].get<std::string>(), StartsWith("no heartbeat answer for ")) << checks;
  EXPECT_THAT(checks["prop"].get<std::string>(), HasSubstr("(one is sent every 1s)")) << checks;
  EXPECT_EQ(checks["vesk"], "ok") << checks;
  prop_sim_->Signal(SIGCONT);
  EXPECT_TRUE(testsupport::Await([&] { return Ready().first == 200; })) << Ready().second;
}

}  // namespace
