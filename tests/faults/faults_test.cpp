// The service executable under steady signed load while each of its peers goes away and comes
// back: MariaDB (stopped and started again on its port and data; then frozen with SIGSTOP and
// thawed with SIGCONT), Redis (killed, started again
// on its port), the user/account service simulator (killed, started again on its port), the
// prop server simulator (killed, started again on its port), the mock Kafka cluster (SIGSTOP,
// then SIGCONT; then its broker refusing connections and accepting again: it keeps its randomly
// chosen ports only while it lives) and the configuration
// service (killed, started again on its port). For each fault:
//   - the service is still running afterwards (no crash);
//   - no request fails before the peer goes down, and none that starts once the peer is back
//     (after the component's own reconnection delay) fails or takes longer than kAnswerBound;
//   - every request made during the fault is answered within kStuckBound (no worker stays
//     stuck);
//   - the first request of each affected route after the recovery succeeds.
// The error counts of each fault are printed at the end. Everything runs on 127.0.0.1, in a
// scratch directory of the test's own; every process is a Child (killed when it goes) or the
// private MariaDB (stopped when it goes), and tests/support/run_grouped.sh kills what a crash of
// this binary leaves behind.
#include "support/faults.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/text.h"

namespace {

using namespace faults;  // NOLINT: the suite is the stack's one user

struct Outcome {
  std::string fault{}, how{};
  int requests = 0, errors = 0;
  double down = 0, recovery = 0, slowest = 0;
  std::map<std::string, int> by_route{};
  std::map<std::string, int> reasons{};
};

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The whole suite's bound, below the ctest time-out: the default action of SIGALRM ends the
    // process, and run_grouped.sh then stops what it started.
    ::alarm(240);
    const auto begin = Clock::now();
    stack_ = new Stack();
    if (::testing::Test::HasFatalFailure()) return;
    std::printf("the stack is up after %.1f s\n", Seconds(Clock::now() - begin));
    load_ = new Load(stack_->port());
    // The service is up once a signed request passes; the routes work before any fault.
    ASSERT_TRUE(testsupport::Await([] { return load_->Probe(Route::kSettings).ok; }, seconds(20)))
        << stack_->ServiceOutput();
    for (Route r : kRoutes) {
      const Call c = load_->Probe(r);
      ASSERT_TRUE(c.ok) << RouteName(r) << ": " << c.what;
    }
    load_->Begin();
  }
  static void TearDownTestSuite() {
    delete load_;
    load_ = nullptr;
    std::printf(
        "\nerrors per fault (requests made from the fault's start to the end of its check):\n");
    for (const Outcome& o : outcomes_) {
      std::string routes, reasons;
      for (const auto& [r, n] : o.by_route) routes += text::Sprintf(" %s %d", r, n);
      for (const auto& [r, n] : o.reasons) reasons += text::Sprintf("\n      %dx %s", n, r);
      std::printf(
          "  %-14s %-44s down %.1fs, recovered %.1fs after the restart, slowest answer %.1fs: "
          "%d requests, %d errors%s%s\n",
          o.fault.c_str(), o.how.c_str(), o.down, o.recovery, o.slowest, o.requests, o.errors,
          routes.empty() ? "" : (" (" + routes.substr(1) + ")").c_str(), reasons.c_str());
    }
    std::fflush(stdout);
    delete stack_;
    stack_ = nullptr;
  }

  void SetUp() override {
    if (!stack_ || !load_) GTEST_SKIP() << "the stack did not start";
    ASSERT_TRUE(Running(stack_->service_pid())) << "the service has ended";
  }

  // One fault: a phase of load, `stop`, kDown of load, `start`, `recover` (waits the
  // component's reconnection delay, bounded, and may check more), then one probe of each of
  // `affected` (each must succeed) and kAfter of load, all checked as the file's head says.
  // With `no_errors`, the peer is not on any request's way and no request may fail at all.
  void Fault(const std::string& name, const std::string& how, const std::function<void()>& stop,
             const std::function<void()>& start, const std::function<void()>& recover,
             std::vector<Route> affected, bool no_errors) {
    const auto begin = Clock::now();
    std::this_thread::sleep_for(kBefore);
    const auto down = Clock::now();
    stop();
    std::this_thread::sleep_for(kDown);
    start();
    const auto up = Clock::now();
    ASSERT_FALSE(HasFatalFailure());
    recover();
    const auto recovered = Clock::now();
    for (Route r : affected) {
      const Call c = load_->Probe(r);
      EXPECT_TRUE(c.ok) << name << ": the first " << RouteName(r)
                        << " after the recovery failed: " << c.what;
      EXPECT_LE(c.end - c.start, kAnswerBound) << name << ": first " << RouteName(r);
    }
    std::this_thread::sleep_for(kAfter);
    const auto end = Clock::now();
    EXPECT_TRUE(load_->Settled(end, kStuckBound))
        << name << ": a request is still unanswered " << kStuckBound.count() << " ms on";
    EXPECT_TRUE(Running(stack_->service_pid())) << name << ": the service has ended\n"
                                                << stack_->ServiceOutput();

    Outcome o{.fault = name, .how = how};
    o.down = Seconds(up - down);
    o.recovery = Seconds(recovered - up);
    // Recovered: from the restart to the first success of an affected route (to the end of
    // the recovery step when no route is affected).
    Clock::time_point first_ok{};
    for (const Call& c : load_->Calls(begin, end)) {
      ++o.requests;
      if (!c.done) continue;
      o.slowest = std::max(o.slowest, Seconds(c.end - c.start));
      const bool on_its_way =
          std::find(affected.begin(), affected.end(), c.route) != affected.end();
      if (c.ok && on_its_way && c.start >= up &&
          (first_ok == Clock::time_point{} || c.end < first_ok)) {
        first_ok = c.end;
      }
      if (c.start >= recovered) {
        EXPECT_LE(c.end - c.start, kAnswerBound)
            << name << ": " << RouteName(c.route) << " after the recovery took "
            << Seconds(c.end - c.start) << " s";
      }
      if (c.ok) continue;
      ++o.errors;
      ++o.by_route[RouteName(c.route)];
      ++o.reasons[text::Sprintf("%s: %s", RouteName(c.route), c.what)];
      EXPECT_FALSE(no_errors) << name << ": " << RouteName(c.route) << " failed: " << c.what;
      EXPECT_GE(c.end, down) << name << ": " << RouteName(c.route)
                             << " failed before the fault: " << c.what;
      EXPECT_LT(c.start, recovered)
          << name << ": " << RouteName(c.route) << " failed " << Seconds(c.start - recovered)
          << " s after the recovery: " << c.what;
    }
    if (first_ok != Clock::time_point{}) o.recovery = Seconds(first_ok - up);
    outcomes_.push_back(o);
  }

  // Every dissolution answered with success so far (the probe's, and the load's) has its event
  // on the topic within 5 s.
  void ExpectEveryDissolutionOnTheTopic() {
    const std::vector<Call> calls = load_->Calls(Clock::time_point{}, Clock::now());
    const auto dissolutions = std::count_if(calls.begin(), calls.end(), [](const Call& c) {
      return c.route == Route::kDissolve && c.ok;
    });
    EXPECT_TRUE(testsupport::Await(
        [&] { return static_cast<long>(Count(stack_->KafkaMessages(), "MSG ")) >= dissolutions; },
        seconds(5)))
        << "every successful dissolution has its event on the topic";
  }

  static Stack* stack_;
  static Load* load_;
  static std::vector<Outcome> outcomes_;
};

Stack* FaultsTest::stack_ = nullptr;
Load* FaultsTest::load_ = nullptr;
std::vector<Outcome> FaultsTest::outcomes_;

const std::vector<Route> kDatabaseRoutes = {Route::kSettings, Route::kClosure, Route::kCards,
                                            Route::kDissolve};
const std::vector<Route> kUserServiceRoutes = {Route::kUser, Route::kClosure, Route::kCards,
                                               Route::kDissolve};

// The pool finds its connections broken and opens new ones once the server is back.
TEST_F(FaultsTest, MariaDBStoppedAndStartedAgain) {
  Fault(
      "MariaDB", "SIGTERM, started again on its port and data", [] { stack_->mariadb().Stop(); },
      [] { stack_->mariadb().Start(); }, [] {}, kDatabaseRoutes, /*no_errors=*/false);
}

// A frozen server holds the requests that reach it; once it runs again they are answered and no
// worker stays behind.
TEST_F(FaultsTest, MariaDBFrozenAndThawed) {
  Fault(
      "MariaDB frozen", "SIGSTOP, then SIGCONT", [] { stack_->mariadb().Pause(); },
      [] { stack_->mariadb().Resume(); }, [] {}, kDatabaseRoutes, /*no_errors=*/false);
}

// Only dissolutions use Redis (their journal): they fail, returning nothing, while it is down; the
// client the configuration handler makes reaches the server again.
TEST_F(FaultsTest, RedisKilledAndStartedAgain) {
  const auto log_has = [](const std::string& what, size_t before) {
    return testsupport::Await([&] { return Count(stack_->ServiceOutput(), what) > before; },
                              kConfigChange);
  };
  Fault(
      "Redis", "SIGKILL, started again on its port",
      [&] {
        stack_->KillRedis();
        const size_t failed = Count(stack_->ServiceOutput(), "redis config upgrade failed");
        stack_->WriteConfig(true, 11);
        EXPECT_TRUE(log_has("redis config upgrade failed", failed))
            << "a Redis section changed while Redis is down is refused";
      },
      [] { stack_->StartRedis(); },
      [&] {
        const size_t done = Count(stack_->ServiceOutput(), "redis config upgrade success");
        stack_->WriteConfig(true, 12);
        EXPECT_TRUE(log_has("redis config upgrade success", done))
            << "a Redis section changed once Redis is back connects";
      },
      {Route::kDissolve}, /*no_errors=*/false);
}

// Calls that find the connection closed renew it; the first one after the restart goes through.
TEST_F(FaultsTest, UserServiceKilledAndStartedAgain) {
  Fault(
      "user/account", "SIGKILL, started again on its port", [] { stack_->KillVesk(); },
      [] { stack_->StartVesk(); }, [] {}, kUserServiceRoutes, /*no_errors=*/false);
}

// The prop client reconnects on its own, once every 5 s; dissolutions fail until it has.
TEST_F(FaultsTest, PropServerKilledAndStartedAgain) {
  size_t reconnected = 0;
  Fault(
      "prop server", "SIGKILL, started again on its port",
      [&] {
        reconnected = Count(stack_->ServiceOutput(), "reconnection successfully");
        stack_->KillProp();
      },
      [] { stack_->StartProp(); },
      [&] {
        EXPECT_TRUE(testsupport::Await(
            [&] {
              return Count(stack_->ServiceOutput(), "reconnection successfully") > reconnected;
            },
            kPropReconnect))
            << "the prop client did not reconnect within " << kPropReconnect.count() << " ms";
      },
      {Route::kDissolve}, /*no_errors=*/false);
}

// A dissolution waits for its event while the broker is stopped but is not failed by it; once
// the broker runs again the events are delivered.
TEST_F(FaultsTest, KafkaStoppedAndContinued) {
  Fault(
      "Kafka", "SIGSTOP, then SIGCONT", [] { stack_->StopKafka(); },
      [] { stack_->ContinueKafka(); }, [] {}, {Route::kDissolve}, /*no_errors=*/true);
  ExpectEveryDissolutionOnTheTopic();
}

// The broker closes its connections and refuses new ones, then accepts again: the producer
// reconnects and the dissolutions made meanwhile have their events delivered.
TEST_F(FaultsTest, KafkaBrokerDownAndUp) {
  const auto command = [](const std::string& c) {
    const std::string answer = stack_->Kafka(c);
    EXPECT_NE(answer.find("OK"), std::string::npos) << c << ": " << answer;
  };
  Fault(
      "Kafka broker", "refusing connections, then accepting again", [&] { command("down -1"); },
      [&] { command("up -1"); }, [] {}, {Route::kDissolve},
      /*no_errors=*/true);
  ExpectEveryDissolutionOnTheTopic();
}

// The long poll fails while the service is gone and resumes once it is back: a change made
// while it was gone reaches the requests (cross-origin headers off) within a poll interval and a
// held poll. The restarted simulator numbers its notifications from 1 again, so the client is
// first brought past that number by a change it applies (seen in its Redis line).
TEST_F(FaultsTest, ConfigurationServiceKilledAndStartedAgain) {
  const size_t applied = Count(stack_->ServiceOutput(), "redis config upgrade success");
  stack_->WriteConfig(/*cross=*/true, 13);
  ASSERT_TRUE(testsupport::Await(
      [&] { return Count(stack_->ServiceOutput(), "redis config upgrade success") > applied; },
      kConfigChange));
  Fault(
      "configuration", "SIGKILL, started again on its port",
      [] {
        stack_->KillConfigServer();
        stack_->WriteConfig(/*cross=*/false, 13);
      },
      [] { stack_->StartConfigServer(); },
      [] {
        EXPECT_TRUE(testsupport::Await([] { return load_->Probe(Route::kUser).cors.empty(); },
                                       kConfigChange))
            << "the change made while the configuration service was gone was not applied";
      },
      {}, /*no_errors=*/true);
}

}  // namespace
