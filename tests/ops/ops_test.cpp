// The operations port: /healthz, /readyz with its checks (passing, failing, hanging), the
// stopping state, and /metrics read back through prometheus_client's own text parser.
#include "ops/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child.h"
#include "support/env.h"
#include "support/http_client.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Entries are "METHOD path", while ObserveRequest is given the bare path and the exported route
// label is the path without the method.
const std::vector<std::string> kRoutes = {"POST /v1/admin/setCate", "POST /v1/admin/opCard"};

// Samples as parse_metrics.py prints them (Debian's python3, where python3-prometheus-client
// installs), one per line; fails the test when the parser refuses
// the text.
std::string Parsed(const std::string& text) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files. Within one process the name repeats, which works because the tests call this one after
  // another and the directory is removed before returning.
  const auto dir =
      std::filesystem::temp_directory_path() / ("ops_test_" + std::to_string(::getpid()));
  // The braces around the stream below end its life there, so the text is flushed and the file
  // closed before the parser opens it.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "metrics.txt") << text; }
  testsupport::Child py({.argv = {"/usr/bin/python3", OPS_PARSER, (dir / "metrics.txt").string()},
                         .stdout_file = dir / "parsed.txt",
                         .stderr_file = dir / "parse-error.txt"});
  const int status = py.Wait();
  // EXPECT, not ASSERT: a fatal assertion needs a void function, and going on also lets the
  // directory be removed after a refusal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << testsupport::ReadFile(dir / "parse-error.txt") << "\n"
      << text;
  std::string out = testsupport::ReadFile(dir / "parsed.txt");
  std::filesystem::remove_all(dir);
  return out;
}

TEST(MetricsTest, RequestsPeerCallsAndReadingsParseAsPrometheusText) {
  ops::Metrics m(kRoutes);
  using namespace std::chrono_literals;
  // The durations are picked for the buckets, which are cumulative and not split by status: 3 ms
  // and the 503's 1 ms fall under le=0.005, giving 2, still 2 at le=0.5, and the 700 ms one makes
  // 3 at le=1.
  m.ObserveRequest("/v1/admin/setCate", 200, 3ms);
  m.ObserveRequest("/v1/admin/setCate", 200, 700ms);
  m.ObserveRequest("/v1/admin/setCate", 503, 1ms);
  // Paths outside the route table share one label, so clients cannot grow the series.
  m.ObserveRequest("/v1/admin/nope", 404, 1ms);
  // A quote and a newline would break a label value in the text format if they were written raw.
  // With the path above, this makes the 2 expected for route=other.
  m.ObserveRequest("/x\"y\nz", 404, 1ms);
  m.ObservePeerCall("vesk", core::CallResult::kOk, 2ms);
  // 30 s lies past the 10 s bucket, so the call shows up in +Inf (2) but not in le=10 (1).
  m.ObservePeerCall("vesk", core::CallResult::kTimeout, 30s);
  m.ObservePeerCall("prop", core::CallResult::kError, 1ms);
  int waits = 5;
  m.AddReading("club_mysql_pool_connections", "pool", ops::Metrics::Kind::kGauge, [] {
    return std::vector<ops::Metrics::Value>{{{{"state", "open"}}, 4}, {{{"state", "idle"}}, 1}};
  });
  // The sample keeps the _total suffix, while the parser reports the counter's family without it,
  // hence "TYPE club_mysql_pool_waits counter" below. `waits` is captured by reference, so a later
  // change is visible to the next Text().
  m.AddReading("club_mysql_pool_waits_total", "waits", ops::Metrics::Kind::kCounter, [&waits] {
    return std::vector<ops::Metrics::Value>{{{}, double(waits)}};
  });

  const std::string p = Parsed(m.Text());
  for (const char* want : {
           "TYPE club_http_requests counter",
           "club_http_requests_total{route=/v1/admin/setCate,status=200} 2",
           "club_http_requests_total{route=/v1/admin/setCate,status=503} 1",
           "club_http_requests_total{route=other,status=404} 2",
           "TYPE club_http_request_duration_seconds histogram",
           "club_http_request_duration_seconds_bucket{le=0.005,route=/v1/admin/setCate} 2",
           "club_http_request_duration_seconds_bucket{le=0.5,route=/v1/admin/setCate} 2",
           "club_http_request_duration_seconds_bucket{le=1,route=/v1/admin/setCate} 3",
           "club_http_request_duration_seconds_count{route=/v1/admin/setCate} 3",
           // A route without requests still has its histogram, at zero.
           "club_http_request_duration_seconds_count{route=/v1/admin/opCard} 0",
           "club_peer_calls_total{peer=vesk,result=ok} 1",
           "club_peer_calls_total{peer=vesk,result=timeout} 1",
           "club_peer_calls_total{peer=prop,result=error} 1",
           "club_peer_call_duration_seconds_bucket{le=+Inf,peer=vesk} 2",
           "club_peer_call_duration_seconds_bucket{le=10,peer=vesk} 1",
           "TYPE club_mysql_pool_connections gauge",
           "club_mysql_pool_connections{state=open} 4",
           "club_mysql_pool_connections{state=idle} 1",
           "TYPE club_mysql_pool_waits counter",
           "club_mysql_pool_waits_total{} 5",
       }) {
    // The newline pins the end of the value: without it, a wanted "} 1" would also match "} 10".
    EXPECT_THAT(p, HasSubstr(std::string(want) + "\n"));
  }
  // Readings are read at each scrape.
  waits = 9;
  EXPECT_THAT(Parsed(m.Text()), HasSubstr("club_mysql_pool_waits_total{} 9\n"));
}

// Counts kept per thread are summed whole at the scrape: more threads than shards, and more
// statuses on one route than it has slots for.
TEST(MetricsTest, ConcurrentRequestsAreCountedExactly) {
  ops::Metrics m(kRoutes);
  constexpr int kThreads = 40, kEach = 2000;
  // Ten statuses, and kEach is a multiple of ten, so each status gets exactly 40 * 2000 / 10 =
  // 8000 requests.
  const unsigned statuses[] = {200, 201, 204, 400, 401, 404, 413, 431, 500, 503};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Odd i takes 2 ms and even i 200 ms, so half of the 80000 requests, 40000, land in the
        // le=0.0025 bucket.
        m.ObserveRequest("/v1/admin/opCard", statuses[i % 10],
                         std::chrono::milliseconds(i % 2 ? 2 : 200));
      }
    });
  }
  // Joining first means every count has been made before the scrape, so the totals can be compared
  // for equality.
  for (auto& t : threads) t.join();
  const std::string p = Parsed(m.Text());
  for (const unsigned status : statuses) {
    EXPECT_THAT(
        p, HasSubstr("club_http_requests_total{route=/v1/admin/opCard,status=" +
                     std::to_string(status) + "} " + std::to_string(kThreads * kEach / 10) + "\n"));
  }
  EXPECT_THAT(
      p, HasSubstr("club_http_request_duration_seconds_bucket{le=0.0025,route=/v1/admin/opCard} " +
                   std::to_string(kThreads * kEach / 2) + "\n"));
  EXPECT_THAT(p, HasSubstr("club_http_request_duration_seconds_count{route=/v1/admin/opCard} " +
                           std::to_string(kThreads * kEach) + "\n"));
  // In milliseconds each pair of requests adds 2 + 200, so 40000 pairs give 8080000 ms, or 8080 s.
  // The integer division loses nothing with these constants.
  EXPECT_THAT(p, HasSubstr("club_http_request_duration_seconds_sum{route=/v1/admin/opCard} " +
                           std::to_string(kThreads * kEach / 2 * 202 / 1000) + "\n"));
}

TEST(MetricsTest, PeerCallsReachTheInstalledSink) {
  ops::Metrics m({});
  // Relies on no earlier test having left a sink installed. Were this call counted, the "ok" line
  // below would read 2.
  core::ReportPeerCall("kafka", core::CallResult::kOk, {});  // no sink yet: not counted
  m.InstallPeerCallSink();
  core::ReportPeerCall("kafka", core::CallResult::kOk, {});
  core::ReportPeerCall("kafka", core::CallResult::kTimeout, {});
  // Read raw, not through Parsed, so the label values still have their quotes.
  const std::string text = m.Text();
  EXPECT_THAT(text, HasSubstr("club_peer_calls_total{peer=\"kafka\",result=\"ok\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("club_peer_calls_total{peer=\"kafka\",result=\"timeout\"} 1\n"));
  // The sink is process-wide but `m` is local to this test, so it is taken out before `m` is
  // destroyed. The checks above are non-fatal, so this line is reached even when one fails.
  core::SetPeerCallSink(nullptr);
}

// An operations server on a port the system picks, with its own metrics. Each Get opens a new
// connection and returns an empty optional when no answer came, so callers test it before reading
// the status or body.
struct Fixture {
  explicit Fixture(std::vector<ops::Check> checks,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
      : metrics(kRoutes),
        server({.port = 0,
                .checks = std::move(checks),
                .metrics = &metrics,
                .check_timeout = timeout}) {
    const core::Error err = server.Start();
    EXPECT_FALSE(err) << err.Text();
  }
  std::optional<testsupport::Response> Get(const std::string& path) {
    testsupport::Client c(server.Port());
    return c.Do("GET", path);
  }
  // Declared before the server, which holds a pointer to it: members are built in this order and
  // destroyed in reverse, so the metrics outlive the server.
  ops::Metrics metrics;
  ops::Server server;
};

TEST(OpsServerTest, HealthReadinessByNameAndStopping) {
  // Atomic because the check reads it on a server thread while the test thread writes it, and
  // declared before the fixture so that it outlives the server.
  std::atomic<bool> redis_up{false};
  Fixture f({{"mysql", [] { return core::Error(); }},
             {"redis", [&] {
                return redis_up ? core::Error() : core::Error::New("dial tcp 127.0.0.1:1: refused");
              }}});
  auto health = f.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, "ok\n");

  auto ready = f.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503u);
  // Compared as parsed JSON, so key order and spacing do not matter. A failing check's error text
  // appears as its value, a passing one's as "ok".
  EXPECT_EQ(nlohmann::json::parse(ready->body),
            nlohmann::json::parse(R"({"ready":false,"checks":{"mysql":"ok",
                                  "redis":"dial tcp 127.0.0.1:1: refused"}})"));
  redis_up = true;
  ready = f.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200u);
  EXPECT_EQ(nlohmann::json::parse(ready->body),
            nlohmann::json::parse(R"({"ready":true,"checks":{"mysql":"ok","redis":"ok"}})"));

  auto metrics = f.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200u);
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(Parsed(metrics->body),
              HasSubstr("TYPE club_http_request_duration_seconds histogram\n"));

  EXPECT_EQ(f.Get("/secret")->status, 404u);

  // Both checks would still pass here, yet readiness turns to 503 and the body no longer lists
  // them. /healthz stays 200, as the process is still alive.
  f.server.SetStopping();
  ready = f.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503u);
  EXPECT_EQ(nlohmann::json::parse(ready->body),
            nlohmann::json::parse(R"({"ready":false,"stopping":true})"));
  EXPECT_EQ(f.Get("/healthz")->status, 200u);
}

TEST(OpsServerTest, AHangingCheckTimesOutAndIsNotStartedTwice) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  Fixture f({{"prop",
              [&] {
                // Counts starts of the check, not its results, then holds the check open well past
                // the 200 ms bound given below.
                ++runs;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return core::Error();
              }},
             {"mysql", [] { return core::Error(); }}},
            std::chrono::milliseconds(200));
  auto first = f.Get("/readyz");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503u);
  EXPECT_EQ(nlohmann::json::parse(first->body)["checks"]["prop"], "timeout");
  // The hanging check does not hide the result of the one beside it.
  EXPECT_EQ(nlohmann::json::parse(first->body)["checks"]["mysql"], "ok");
  auto second = f.Get("/readyz");
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(second->body)["checks"]["prop"],
            "timeout: the previous check has not ended");
  // Read before the release: once the check can end, later polls of /readyz may start it again and
  // raise the count.
  EXPECT_EQ(runs.load(), 1);
  release = true;
  // Polled because the held check may sleep up to 5 ms more before it sees the release, and until
  // it has ended /readyz can still answer 503.
  ASSERT_TRUE(testsupport::Await([&] {
    auto r = f.Get("/readyz");
    return r && r->status == 200u;
  }));
}

}  // namespace
