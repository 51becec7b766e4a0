// The producer against the log sink: batching by count, size and age, a burst from many
// threads sealed together; retries with the back-off, statuses never retried, a sink that is
// down or silent; the bounded buffer; the keyed route; connection reuse. Ages, back-offs and
// the buffer's wait run on a core::TestClock that the tests move.
#include "clients/ali/producer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "clients/ali/retry.h"
#include "core/clock.h"
#include "sim/log-sink/log_sink.h"
#include "support/env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// The producer and the sink get the same pair, so requests signed by one can be verified by the
// other and a Rejected() count of zero means something.
constexpr const char* kId = "test-id";
constexpr const char* kSecret = "test-secret";

class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sink_.Start()); }

  // A started producer on the sink; batches wait for Flush unless the options seal them.
  std::unique_ptr<ali::Producer> Make(ali::ProducerOptions options) {
    auto p = std::make_unique<ali::Producer>(sink_.Endpoint(), ali::Credentials{kId, kSecret, ""},
                                             std::move(options));
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_FALSE(p->Start());
    return p;
  }

  // Sixty seconds is longer than any wait in these tests, so age never seals a batch; only count,
  // size, Flush or Close does.
  static ali::ProducerOptions Lingering() {
    ali::ProducerOptions o;
    o.linger = 60s;
    return o;
  }

  // Puts the number first among the contents, because tests identify a log by contents[0].second.
  // Keep that order when adding fields.
  static core::Error Send(ali::Producer& p, int n, std::string value = "v") {
    return p.Send(kRoute, 1767225600, {{"n", std::to_string(n)}, {"value", std::move(value)}});
  }

  // Moves the clock by `step` until `done` (each step gives the producer's threads a moment).
  static bool AdvanceUntil(core::TestClock& clock, std::chrono::milliseconds step,
                           const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      clock.Advance(step);
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  // Real time for the producer's threads to act, where a test checks that nothing happened.
  static void Pause() { std::this_thread::sleep_for(30ms); }

  // Sorted, so that comparisons do not depend on the order in which batches reach the sink.
  std::vector<std::size_t> LogsPerRequest() {
    std::vector<std::size_t> out;
    for (const auto& r : sink_.Requests()) out.push_back(r.logs);
    std::sort(out.begin(), out.end());
    return out;
  }

  inline static const ali::Route kRoute{"club", "promoter_sale_log", "sale", "127.0.0.1", ""};
  logsink::Server sink_{{.access_key_id = kId, .access_key_secret = kSecret}};
};

// Twelve logs at five a batch make two full batches and leave two logs waiting, which only the
// Flush sends.
TEST_F(ProducerTest, BatchIsSealedByCount) {
  ali::ProducerOptions o = Lingering();
  o.max_batch_count = 5;
  auto p = Make(o);
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(Send(*p, i));
  ASSERT_TRUE(sink_.WaitForRequests(2, 5s));
  // Leaves time for a third request sent too early to show up; without the pause the count of two
  // could pass by luck.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink_.RequestCount(), 2u);  // the last two logs wait for their batch to fill or age
  ASSERT_FALSE(p->Flush(5s));
  EXPECT_EQ(LogsPerRequest(), (std::vector<std::size_t>{2, 5, 5}));
  std::set<std::string> seen;
  for (const auto& r : sink_.Records()) seen.insert(r.contents[0].second);
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(sink_.Rejected(), 0u);
}

TEST_F(ProducerTest, BatchIsSealedBeforeItWouldPassTheSizeLimit) {
  ali::ProducerOptions o = Lingering();
  o.max_batch_size = 1000;
  auto p = Make(o);
  // Three logs take about 960 bytes and a fourth would make about 1280, so the batch is closed
  // before the fourth is added. Seven logs thus split into 3, 3 and 1.
  const std::string value(300, 'x');  // about 320 bytes a log: three fit in 1000
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(Send(*p, i, value));
  ASSERT_TRUE(sink_.WaitForRequests(2, 5s));
  ASSERT_FALSE(p->Flush(5s));
  EXPECT_EQ(LogsPerRequest(), (std::vector<std::size_t>{1, 3, 3}));
  for (const auto& r : sink_.Requests()) {
    EXPECT_LE(r.raw_size, 1000u + 64) << "logs, topic and source";
    EXPECT_LT(r.body_bytes, r.raw_size);  // lz4 found the repeats
  }
  // A single log larger than a batch goes alone.
  ASSERT_FALSE(Send(*p, 7, std::string(5000, 'y')));
  // The fourth request comes without a Flush, so an oversized log must be sealed at once and not
  // wait for its age.
  ASSERT_TRUE(sink_.WaitForRequests(4, 5s));
  EXPECT_EQ(sink_.Requests().back().logs, 1u);
}

TEST_F(ProducerTest, BatchIsSentWhenItReachesItsAge) {
  core::TestClock clock;
  ali::ProducerOptions o;
  o.linger = 300ms;
  auto p = Make(o);
  ASSERT_FALSE(Send(*p, 1));
  clock.Advance(299ms);
  Pause();
  EXPECT_EQ(sink_.RequestCount(), 0u);
  clock.Advance(1ms);
  ASSERT_TRUE(sink_.WaitForRecords(1, 5s));
  EXPECT_FALSE(p->Flush(5s));
}

// Records from many threads (each on its own shard of open batches) leave together when the
// first batch ages: in one request when they fit, else in as few as the limits allow.
TEST_F(ProducerTest, ABurstFromManyThreadsIsSealedTogether) {
  struct Case {
    std::size_t max_batch_size, max_batch_count;
    std::vector<std::size_t> logs_per_request;
  };
  const Case cases[] = {
      {524288, 4096, {20}},
      {524288, 8, {4, 8, 8}},
      {1000, 4096, {4, 4, 4, 4, 4}},  // about 225 bytes a log: two shards' batches fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_batch_size);
    SCOPED_TRACE(c.max_batch_count);
    sink_.Clear();
    core::TestClock clock;
    ali::ProducerOptions o;
    o.max_batch_size = c.max_batch_size;
    o.max_batch_count = c.max_batch_count;
    auto p = Make(o);
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(Send(*p, t * 2 + i, std::string(200, 'x')));
      });
    }
    for (auto& t : threads) t.join();
    clock.Advance(o.linger);
    ASSERT_TRUE(sink_.WaitForRecords(20, 5s));
    ASSERT_FALSE(p->Flush(5s));
    EXPECT_EQ(LogsPerRequest(), c.logs_per_request);
  }
}

TEST_F(ProducerTest, Status400And404DropTheBatchWithoutRetry) {
  for (unsigned status : {400u, 404u}) {
    SCOPED_TRACE(status);
    sink_.Clear();
    sink_.SetStatus(status);
    auto p = Make(Lingering());
    testing::internal::CaptureStderr();
    ASSERT_FALSE(Send(*p, 1));
    EXPECT_FALSE(p->Flush(5s));  // dropped at once (a retried batch would still be held)
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink_.RequestCount(), 1u);
    EXPECT_EQ(p->GetStats().logs_dropped, 1u);
    EXPECT_THAT(err, HasSubstr("alilog PutLogs club/promoter_sale_log: 1 logs dropped after 1 "
                               "attempts: status " +
                               std::to_string(status)));
  }
}

TEST(RetrySchedule, DoublesFromTheBaseUpToTheCapAndStopsAtTheLimitOrAFinalStatus) {
  const ali::ProducerOptions o;  // 100 ms, 50 s, 10 retries, 400 and 404 final
  const std::pair<int, std::chrono::milliseconds> delays[] = {
      {1, 100ms},    {2, 200ms},    {3, 400ms},     {9, 25600ms},
      {10, 50000ms}, {11, 50000ms}, {1000, 50000ms}};
  for (const auto& [failure, wait] : delays)
    EXPECT_EQ(ali::RetryDelay(failure, o), wait) << failure;
  struct Case {
    int attempts;
    bool answered;
    long status;
    bool retried;
  };
  const Case cases[] = {
      {1, true, 500, true},  {10, true, 503, true}, {11, true, 500, false},
      {1, true, 400, false}, {1, true, 404, false}, {1, false, 404, true},  // no answer: retried
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ali::Retried(c.attempts, c.answered, c.status, o), c.retried)
        << c.attempts << " " << c.answered << " " << c.status;
  }
}

TEST_F(ProducerTest, Status500IsRetriedWithTheBackOff) {
  core::TestClock clock;
  sink_.FailNext(500, 3);
  auto p = Make(Lingering());
  testing::internal::CaptureStderr();
  ASSERT_FALSE(Send(*p, 1));
  (void)p->Flush(0ms);  // seals now
  const std::chrono::milliseconds backoff[] = {100ms, 200ms, 400ms};
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(sink_.WaitForRequests(i + 1, 5s));
    testsupport::Await([&] { return p->GetStats().failed_attempts >= i + 1; }, 2s);
    clock.Advance(backoff[i] - 1ms);
    Pause();
    EXPECT_EQ(sink_.RequestCount(), i + 1) << "retry " << i + 1 << " came early";
    clock.Advance(1ms);
  }
  ASSERT_TRUE(sink_.WaitForRecords(1, 5s));
  ASSERT_FALSE(p->Flush(5s));
  const std::string err = testing::internal::GetCapturedStderr();
  const auto reqs = sink_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].status, 500u);
  EXPECT_EQ(reqs[3].status, 200u);
  EXPECT_EQ(sink_.Records().size(), 1u);
  EXPECT_THAT(err, HasSubstr("attempt 1 failed: status 500 InternalServerError"));
}

TEST_F(ProducerTest, GivesUpAfterTenRetries) {
  sink_.SetStatus(503);
  ali::ProducerOptions o = Lingering();
  // Keeps each wait to a few milliseconds, so all ten retries fit well within the Flush limit. The
  // first attempt plus ten retries gives the 11 requests expected below.
  o.base_retry_backoff = 1ms;
  o.max_retry_backoff = 4ms;
  auto p = Make(o);
  testing::internal::CaptureStderr();
  ASSERT_FALSE(Send(*p, 1));
  ASSERT_FALSE(p->Flush(10s));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("dropped after 11 attempts"));
  EXPECT_EQ(sink_.RequestCount(), 11u);
  EXPECT_EQ(p->GetStats().batches_dropped, 1u);
}

// Each attempt carries the date it was made at: a retry 20 minutes later would be refused as
// expired if it reused the first signature.
TEST_F(ProducerTest, EveryAttemptIsSignedAnew) {
  core::TestClock clock;
  sink_.FailNext(500, 1);
  auto p = Make(Lingering());
  testing::internal::CaptureStderr();
  ASSERT_FALSE(Send(*p, 1));
  (void)p->Flush(0ms);  // seals now
  ASSERT_TRUE(sink_.WaitForRequests(1, 5s));
  ASSERT_TRUE(AdvanceUntil(clock, 0ms, [&] { return p->GetStats().failed_attempts == 1; }));
  clock.Advance(20min);  // past the back-off: the retry goes now
  const bool arrived = sink_.WaitForRecords(1, 5s);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived);
  const auto reqs = sink_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].date, reqs[1].date);
  EXPECT_EQ(sink_.Rejected(), 0u);
}

// Down, then up on the same port: the batch is retried in the background and arrives; callers
// keep buffering meanwhile.
TEST_F(ProducerTest, UnreachableSinkThenReachable) {
  const uint16_t port = sink_.port();
  sink_.Stop();
  core::TestClock clock;
  ali::Producer p("127.0.0.1:" + std::to_string(port), {kId, kSecret, ""}, Lingering());
  ASSERT_FALSE(p.Start());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(Send(p, i));
  (void)p.Flush(0ms);  // seals now
  EXPECT_TRUE(AdvanceUntil(clock, 100ms, [&] { return p.GetStats().failed_attempts >= 2; }));
  logsink::Server again({.access_key_id = kId, .access_key_secret = kSecret});
  ASSERT_FALSE(again.Start(port));
  EXPECT_TRUE(AdvanceUntil(clock, 100ms, [&] { return again.RecordCount() == 100; }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("retrying in"));
  EXPECT_EQ(p.GetStats().logs_dropped, 0u);
}

// A sink that reads and never answers: the attempt ends at the request time-out and is retried.
TEST_F(ProducerTest, SilentSinkTimesOutAndIsRetried) {
  sink_.SetSilent(true);
  ali::ProducerOptions o = Lingering();
  o.request_timeout = 300ms;
  auto p = Make(o);
  testing::internal::CaptureStderr();
  ASSERT_FALSE(Send(*p, 1));
  (void)p->Flush(0ms);
  testsupport::Await([&] { return p->GetStats().failed_attempts >= 1; }, 2s);
  sink_.SetSilent(false);
  EXPECT_TRUE(sink_.WaitForRecords(1, 5s));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("attempt 1 failed"));
}

// Send waits while the buffer is full and goes on once a batch has been sent.
TEST_F(ProducerTest, SendWaitsForRoomThenGoesOn) {
  sink_.SetDelay(300ms);
  ali::ProducerOptions o;
  // A log with this value takes about 470 bytes: four make about 1880 and fit, a fifth would need
  // about 2350 and has to wait. With one log a batch, each answered request gives room back.
  o.total_size_bytes = 2000;
  o.max_batch_count = 1;
  o.max_block = 5s;
  auto p = Make(o);
  const std::string value(450, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(Send(*p, i, value));
  const auto start = Clock::now();
  EXPECT_FALSE(Send(*p, 4, value));
  // Less than the sink's 300 ms delay, because part of that delay may have passed while the first
  // four logs were being added.
  EXPECT_GE(Clock::now() - start, 200ms);
  ASSERT_FALSE(p->Flush(5s));
  EXPECT_EQ(sink_.RecordCount(), 5u);
}

TEST_F(ProducerTest, SendFailsWhenTheBufferStaysFull) {
  sink_.SetSilent(true);
  core::TestClock clock;
  ali::ProducerOptions o;
  o.total_size_bytes = 1000;
  o.max_block = 200ms;
  auto p = Make(o);
  ASSERT_FALSE(Send(*p, 0, std::string(600, 'x')));
  const auto start = core::SteadyNow();
  auto refused = std::async(std::launch::async, [&] { return Send(*p, 1, std::string(600, 'x')); });
  EXPECT_TRUE(
      AdvanceUntil(clock, 20ms, [&] { return refused.wait_for(0s) == std::future_status::ready; }));
  const core::Error err = refused.get();
  EXPECT_GE(core::SteadyNow() - start, 200ms);
  EXPECT_EQ(err.Text(), "no room in the log buffer of 1000 bytes after waiting 200ms");
  EXPECT_THAT(Send(*p, 2, std::string(2000, 'x')).Text(),
              HasSubstr("larger than the whole buffer"));
  sink_.SetSilent(false);
}

TEST_F(ProducerTest, KeyedLogsGoToTheAdjustedShardRoute) {
  auto p = Make(Lingering());
  ali::Route keyed = kRoute;
  keyed.shard_hash = "club-1001";
  ASSERT_FALSE(p->Send(keyed, 1767225600, {{"a", "1"}}));
  ASSERT_FALSE(p->Flush(5s));
  ASSERT_EQ(sink_.RequestCount(), 1u);
  // The route key is not the hash string itself but a value of 32 hexadecimal digits derived from
  // it. Comparing the whole target pins that derivation, since a change would send existing keys
  // to other shards.
  EXPECT_EQ(sink_.Requests()[0].target,
            "/logstores/promoter_sale_log/shards/route?key=b8000000000000000000000000000000");
  EXPECT_EQ(sink_.Rejected(), 0u);  // the key is part of the signed resource
}

TEST_F(ProducerTest, RequestsReuseOneConnection) {
  auto p = Make(Lingering());
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(Send(*p, i));
    // Flushing after each log forces twenty separate requests; logs sent together could share a
    // batch and would prove nothing about reuse.
    ASSERT_FALSE(p->Flush(5s));
  }
  EXPECT_EQ(sink_.RequestCount(), 20u);
  EXPECT_EQ(sink_.Connections(), 1u);
}

TEST_F(ProducerTest, CloseSendsWhatItHoldsThenRefuses) {
  auto p = Make(Lingering());
  ASSERT_FALSE(Send(*p, 1));
  // No Flush comes first and the linger is 60 s, so the record can only have been sent by Close,
  // which must also wait for it to be delivered.
  p->Close(5s);
  EXPECT_EQ(sink_.RecordCount(), 1u);
  EXPECT_TRUE(Send(*p, 2).Is(ali::Producer::ErrClosed()));
}

// Many senders at once: every record arrives exactly once.
TEST_F(ProducerTest, ConcurrentSendersLoseNothing) {
  ali::ProducerOptions o;
  o.max_batch_count = 64;
  o.linger = 50ms;
  auto p = Make(o);
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The numbers run from 0 to 3999 without overlap between threads, so each log can be
      // recognised at the sink.
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(Send(*p, t * kEach + i));
    });
  }
  // All senders must finish before the Flush, otherwise it could return while logs were still
  // being added.
  for (auto& t : threads) t.join();
  ASSERT_FALSE(p->Flush(10s));
  std::set<std::string> seen;
  for (const auto& r : sink_.Records()) seen.insert(r.contents[0].second);
  // 4000 distinct numbers rule out a loss, and a total that is also 4000 rules out a duplicate;
  // neither check is enough alone.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(sink_.RecordCount(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
