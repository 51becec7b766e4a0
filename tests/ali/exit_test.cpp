// A record the producer refuses (its buffer full past the wait) ends the process with status 1
// and SendLog's line. Run in a child process; the wait is shortened through the options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "clients/ali/ali.h"
#include "clients/ali/producer.h"
#include "config/config.h"
#include "support/net.h"

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(AliExit, BufferFullPastTheWaitEndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string endpoint = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  EXPECT_EXIT(
      {
        (void)config::LoadYaml("alilog: {endpoint: \"" + endpoint +
                               "\", accessKeyId: test-id, accessKeySecret: sk-SECRET-exit, "
                               "project: club, topic: sale}\n");
        ali::ProducerOptions options;
        options.total_size_bytes = 1000;
        options.max_block = 300ms;
        ali::StartProducerWithOptions(options);
        ali::SendLog("promoter_sale_log", "127.0.0.1", {{"v", std::string(600, 'x')}});
        ali::SendLog("promoter_sale_log", "127.0.0.1", {{"v", std::string(600, 'y')}});
        std::exit(0);  // not reached
      },
      testing::ExitedWithCode(1),
      AllOf(ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} SendLog table:promoter_sale_log "
                          "err:no room in the log buffer of 1000 bytes after waiting 300ms "
                          "alilog:\\{Endpoint:127\\.0\\.0\\.1:[0-9]+ AccessKeyID:test-id "
                          "AccessKeySecret:\\*+ Project:club Topic:sale\\}\n"),
            Not(HasSubstr("sk-SECRET-exit"))));
}

}  // namespace
