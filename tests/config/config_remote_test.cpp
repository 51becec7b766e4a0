// The configuration loaded and watched through the remote configuration client, against
// sim/config-server over HTTP on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agollo/agollo.h"
#include "config/config.h"
#include "support/config_server.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The eight sections and the top-level values that the tests publish. Edits are made by text
// replacement, so spacing and order inside a line matter to the patterns below. Both passwords,
// accessKeySecret and auth_key contain the word SECRET, so one search shows whether a dump prints
// any of them.
const char* const kDoc = R"(port: 8090
run_mode: release
sign_key: 0123456789abcdef0123456789abcdef
log: {dir: /tmp/logs, file: club, level: 2, savefile: false}
mysql: {host: 127.0.0.1:3306, database: club, username: club, password: pw-SECRET-1, max_idle: 1, max_conncetion: 2}
redis: {addr: 127.0.0.1:6379, password: pw-SECRET-2, db: 0, pool_size: 4, pool_timeout: 3}
propServer: {addr: 127.0.0.1, port: 7000, timeout: 5}
brand: {id: 1, tag: t, domain: d, name: n, userfrom: 2}
kafka: {brokers: [127.0.0.1:9092]}
alilog: {endpoint: "", accessKeySecret: ak-SECRET-3}
vesk: {ip: 127.0.0.1, port: 4321, auth_key: ak-SECRET-4}
)";

// Swaps the first occurrence of `from`, which must be present: find would otherwise give npos and
// replace would throw std::out_of_range, so a pattern that no longer fits ends the test instead of
// publishing an unchanged document.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Points the client at sim_ through process-wide environment variables and records the callbacks
// in inboxes. Tests call config::Init themselves, so they can still alter a variable first.
class ConfigRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("agollo_appid", "club-admin", 1);
    setenv("agollo_ip", sim_.Addr().c_str(), 1);
    setenv("agollo_namespaces", "club.yaml", 1);
    setenv("agollo_onenamespacemode", "1", 1);
    setenv("agollo_tagname", "yaml", 1);
    config::SetHooksForTest([this](const config::EntityLog& l) { log_inits_.Push(l); },
                            [this] { handled_.Push(1); });
    config::OnRedisChange([this](const config::EntityRedis& r) {
      redis_inits_.Push(r);
      return core::Error();
    });
  }
  void TearDown() override {
    // The callbacks capture this fixture and run on the client's thread, so the client is stopped
    // before they are cleared and before the members they fill are destroyed.
    agollo::Shutdown();
    config::SetHooksForTest(nullptr, nullptr);
    config::OnRedisChange(nullptr);
    for (const char* k : {"agollo_appid", "agollo_ip", "agollo_namespaces",
                          "agollo_onenamespacemode", "agollo_tagname"}) {
      unsetenv(k);
    }
  }

  // Publishes `doc` and returns what the change handler printed.
  std::string Change(const std::string& doc) {
    // Capture starts before the write, because the handler can print as soon as the new document
    // arrives.
    testing::internal::CaptureStdout();
    sim_.Write("club-admin", "default", "club.yaml", doc);
    int done = 0;
    const bool ok = handled_.Pop(done);
    // Ends the capture even when the wait failed; a capture left open would make the next
    // CaptureStdout abort.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << "no change event was handled";
    return out;
  }

  testsupport::ConfigServer sim_;
  // Filled on the client's handler thread.
  testsupport::Inbox<config::EntityLog> log_inits_;
  testsupport::Inbox<config::EntityRedis> redis_inits_;
  testsupport::Inbox<int> handled_;
};

TEST_F(ConfigRemoteTest, LoadsThenFollowsChanges) {
  sim_.Write("club-admin", "default", "club.yaml", kDoc);
  testing::internal::CaptureStdout();
  config::Init();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("====load config start====="));
  EXPECT_THAT(out, HasSubstr("\n Port:8090\n"));
  EXPECT_THAT(out, Not(HasSubstr("SECRET")));
  EXPECT_THAT(out, Not(HasSubstr("agollo start failed")));
  EXPECT_EQ(config::GetPort(), 8090);
  EXPECT_EQ(config::GetSignKey(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(config::GetMysql().MaxConnection, 2);
  EXPECT_TRUE(config::MissingSections().empty());
  EXPECT_EQ(log_inits_.Size(), 0u);  // the first load is no change

  // Only log.level changes: logging re-initialised once, Redis untouched, one dump.
  std::string doc = Replace(kDoc, "level: 2", "level: 3");
  out = Change(doc);
  // Change has waited for the handled hook, so the counts are read without a further wait; this
  // needs the re-initialisations to run before that hook. The Pop below empties the inbox, which
  // lets the next step expect zero.
  ASSERT_EQ(log_inits_.Size(), 1u);
  config::EntityLog log;
  ASSERT_TRUE(log_inits_.Pop(log));
  EXPECT_EQ(log.Level, 3);
  EXPECT_EQ(redis_inits_.Size(), 0u);
  EXPECT_EQ(config::GetLog().Level, 3);
  EXPECT_THAT(out, HasSubstr("Level:3"));
  EXPECT_EQ(out.find("====load config start"), out.rfind("====load config start"));

  // Only kafka.brokers: nothing re-initialised, the accessor has the new list at once.
  doc = Replace(doc, "brokers: [127.0.0.1:9092]", "brokers: [b1:1, b2:2]");
  Change(doc);
  EXPECT_EQ(log_inits_.Size(), 0u);
  EXPECT_EQ(redis_inits_.Size(), 0u);
  EXPECT_EQ(config::GetKafka().Brokers, (std::vector<std::string>{"b1:1", "b2:2"}));

  // The redis section changes: its re-initialisation runs with the new settings.
  doc = Replace(doc, "pool_size: 4", "pool_size: 8");
  Change(doc);
  ASSERT_EQ(redis_inits_.Size(), 1u);
  config::EntityRedis redis;
  ASSERT_TRUE(redis_inits_.Pop(redis));
  EXPECT_EQ(redis.PoolSize, 8);

  // Undecodable: one "change config err:" line, no dump, nothing changes.
  out = Change(Replace(doc, "port: 8090", "port: abc"));
  EXPECT_THAT(out, StartsWith("change config err: "));
  EXPECT_THAT(out, HasSubstr("'port' expects an integer"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(config::GetPort(), 8090);

  // Without the redis section: refused, the current record stays.
  const std::string no_redis =
      Replace(Replace(doc, "port: 8090", "port: 9000"),
              "redis: {addr: 127.0.0.1:6379, password: pw-SECRET-2, db: 0, pool_size: 8, "
              "pool_timeout: 3}\n",
              "");
  // The port changes as well: 8090 staying in force shows that the whole document is refused, not
  // just its missing part.
  out = Change(no_redis);
  EXPECT_THAT(out, StartsWith("change config err: "));
  EXPECT_THAT(out, HasSubstr("redis"));
  EXPECT_EQ(config::GetPort(), 8090);
  EXPECT_EQ(config::GetRedis().PoolSize, 8);
}

TEST_F(ConfigRemoteTest, UnreachableServiceLeavesAnEmptyRecord) {
  std::string addr;
  {
    testsupport::ConfigServer gone;
    // The server is destroyed at the end of this block, leaving an address at which it no longer
    // listens.
    addr = gone.Addr();
  }
  setenv("agollo_ip", addr.c_str(), 1);
  testing::internal::CaptureStdout();
  config::Init();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("agollo start failed: "));
  EXPECT_THAT(out, HasSubstr("\n====load config start=====")) << out;
  EXPECT_THAT(out, HasSubstr("\n Port:0\n RunMode:\n"));
  // The accessor answers release although the record's own run mode is empty, as the dump above
  // shows.
  EXPECT_EQ(config::RunMode(), "release");
  EXPECT_EQ(config::MissingSections().size(), 8u);
}

}  // namespace
