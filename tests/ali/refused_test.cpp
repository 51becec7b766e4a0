// A record the producer refuses (its buffer full past the wait) is written to standard error
// with SendLog's line and to the service log with its fields, counted, and the caller goes on.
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

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the value-initialisation, so bind takes a free port of the kernel's
  // choosing.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname needs the size of addr going in; it then fills in the port that bind picked.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(AliRefused, ABufferFullPastTheWaitDropsTheRecordAndTheCallerGoesOn) {
  const std::string endpoint = "127.0.0.1:" + std::to_string(ClosedPort());
  testing::internal::CaptureStdout();
  ASSERT_FALSE(config::LoadYaml("alilog: {endpoint: \"" + endpoint +
                                "\", accessKeyId: test-id, accessKeySecret: sk-SECRET-refused, "
                                "project: club, topic: sale}\n"));
  testing::internal::GetCapturedStdout();
  ali::ProducerOptions options;
  // The first record's 600-byte value fits in 1000 bytes and stays held, since no send to the
  // closed port can succeed. A second one would bring the total past 1200, so it waits for room
  // that never comes.
  options.total_size_bytes = 1000;
  options.max_block = 50ms;
  // Capturing starts before the producer does, so its start line is taken as well; ContainsRegex
  // below finds SendLog's line anywhere in the text.
  testing::internal::CaptureStderr();
  ali::StartProducerWithOptions(options);
  // The count belongs to the process, not to this test, so the test checks its growth by one
  // rather than its value.
  const uint64_t refused_before = ali::GetStats().refused_records;

  testing::internal::CaptureStdout();  // the service log, before its Init
  ali::SendLog("promoter_sale_log", "127.0.0.1", {{"v", std::string(600, 'x')}});
  ali::SendLog("promoter_sale_log", "127.0.0.1",
               {{"orderid", "o-17"}, {"v", std::string(600, 'y')}});
  const std::string service_log = testing::internal::GetCapturedStdout();
  const std::string console = testing::internal::GetCapturedStderr();

  EXPECT_THAT(
      console,
      AllOf(ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} SendLog "
                          "table:promoter_sale_log err:no room in the log buffer of 1000 "
                          "bytes after waiting 50ms alilog:\\{Endpoint:127\\.0\\.0\\.1:[0-9]+ "
                          "AccessKeyID:test-id AccessKeySecret:\\*+ Project:club "
                          "Topic:sale\\}\n"),
            Not(HasSubstr("sk-SECRET-refused"))));
  // The service log keeps what the console line leaves out: the source and the fields as JSON, so
  // the lost record can be read there. Only the first bytes of the long value are matched.
  EXPECT_THAT(service_log,
              AllOf(HasSubstr("ERR"),
                    HasSubstr("alilog record dropped: logstore:promoter_sale_log source:127.0.0.1 "
                              "time:"),
                    HasSubstr("fields:{\"orderid\":\"o-17\",\"v\":\"yyyy"),
                    HasSubstr("err:no room in the log buffer")));
  EXPECT_EQ(ali::GetStats().refused_records, refused_before + 1);
  EXPECT_EQ(ali::GetStats().logs_dropped, 0u);  // the first record is still held for retries
}

}  // namespace
