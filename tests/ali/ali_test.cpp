// The process-wide producer: StartProducer's line and its absence, SendLog's record as it
// arrives at the log sink, and a producer replaced by a second StartProducer. The tests share
// the process-wide producer, so they run in the order written.
#include "clients/ali/ali.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "sim/log-sink/log_sink.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr const char* kSecret = "sk-SECRET-alilog";

void LoadAlilog(const std::string& endpoint) {
  testing::internal::CaptureStdout();  // the dump
  ASSERT_FALSE(config::LoadYaml("alilog: {endpoint: \"" + endpoint +
                                "\", accessKeyId: test-id, accessKeySecret: " + kSecret +
                                ", project: club, topic: sale}\n"));
  testing::internal::GetCapturedStdout();
}

logsink::Options SinkOptions() {
  return {.access_key_id = "test-id", .access_key_secret = kSecret};
}

// Runs first: no producer exists in the process yet.
TEST(AliProducer, EmptyEndpointStartsNothingAndPrintsNothing) {
  LoadAlilog("");
  testing::internal::CaptureStderr();
  ali::StartProducer();
  ali::SendLog("promoter_sale_log", "127.0.0.1", {{"a", "1"}});  // ignored
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(ali::Flush(0ms));
}

TEST(AliProducer, StartLineMasksTheSecretAndARecordArrivesWithItsFields) {
  logsink::Server sink(SinkOptions());
  ASSERT_FALSE(sink.Start());
  LoadAlilog(sink.Endpoint());
  const auto second = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01
  core::SetClockForTest([&] { return second + 700ms; });

  testing::internal::CaptureStderr();
  ali::StartProducer();
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_THAT(line, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "Initializing alilog Producer \\.\\.\\.\\. \\{Endpoint:" +
                                 sink.Endpoint() +
                                 " AccessKeyID:test-id AccessKeySecret:\\*+ Project:club "
                                 "Topic:sale\\} \n"));
  EXPECT_THAT(line, Not(HasSubstr(kSecret)));

  ali::SendLog("promoter_sale_log", "127.0.0.1", {{"a", "1"}, {"b", "2"}});
  EXPECT_FALSE(ali::Flush(5s));
  core::SetClockForTest(nullptr);
  const auto records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  const logsink::Record& r = records[0];
  EXPECT_EQ(r.project, "club");
  EXPECT_EQ(r.logstore, "promoter_sale_log");
  EXPECT_EQ(r.topic, "sale");
  EXPECT_EQ(r.source, "127.0.0.1");
  EXPECT_EQ(r.time, 1767225600u);
  EXPECT_THAT(r.contents, UnorderedElementsAre(std::pair<std::string, std::string>{"a", "1"},
                                               std::pair<std::string, std::string>{"b", "2"}));
  EXPECT_EQ(sink.Rejected(), 0u);
}

// The replaced producer sends what it held (its replacement closes it); later records go
// to the new one.
TEST(AliProducer, ASecondStartReplacesTheProducerAndTheOldOneStillDelivers) {
  logsink::Server first(SinkOptions()), second(SinkOptions());
  ASSERT_FALSE(first.Start());
  ASSERT_FALSE(second.Start());
  LoadAlilog(first.Endpoint());
  testing::internal::CaptureStderr();
  ali::StartProducer();
  ali::SendLog("promoter_game_room_logs", "127.0.0.1", {{"n", "1"}});  // held for up to 2 s
  LoadAlilog(second.Endpoint());
  ali::StartProducer();
  ali::SendLog("promoter_game_room_logs", "127.0.0.1", {{"n", "2"}});
  EXPECT_FALSE(ali::Flush(5s));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.WaitForRecords(1, 5s));  // sealed at once by the replacement
  ASSERT_EQ(second.Records().size(), 1u);
  EXPECT_EQ(first.Records()[0].contents[0].second, "1");
  EXPECT_EQ(second.Records()[0].contents[0].second, "2");
  // The replaced producer's thread has ended and closed its connection; the kept one's stays.
  EXPECT_TRUE(first.WaitForOpenConnections(0, 5s));
  EXPECT_EQ(second.OpenConnections(), 1u);
}

}  // namespace
