/*
 * Loads YAML documents through config::LoadYaml and checks what gets installed, what the load
 * prints and which change hooks run. The installed configuration is shared by the whole process,
 * so each test loads its own document before it reads an accessor. Where the printed dump matters,
 * the load runs inside LoadCapturing, which hands back both the text and the error. Replaced hooks
 * also outlive a test, so the one that sets them takes them out again at its end.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every section, every secret set to a word that must never be printed.
const char* const kFull = R"(
port: 8090
freecard: true
cross: true
run_mode: debug
server_max_conn: 300
sign_key: 0123456789abcdef0123456789abcdef
debug_token: tok-SECRET-debug
dict_host: 127.0.0.1:9000
avatar_old_domain: old.example
avatar_new_domain: new.example
log: {dir: /tmp/logs, file: club, level: 3, savefile: false}
mysql:
  host: 127.0.0.1:3306
  database: club
  username: club
  password: pw-SECRET-mysql
  max_idle: 5
  max_conncetion: 20
  io_timeout: 7
mysql_zhanji: {host: 127.0.0.1:3307, database: zj, username: zj, password: pw-SECRET-zj, max_idle: 1, max_conncetion: 2}
redis: {addr: 127.0.0.1:6379, password: pw-SECRET-redis, db: 2, pool_size: 10, pool_timeout: 3}
redis8: {addr: 127.0.0.1:6380, password: pw-SECRET-redis8, db: 8, pool_size: 1, pool_timeout: 1}
propServer: {addr: 127.0.0.1, port: 7000, timeout: 5}
brand: {id: 1, tag: xq, domain: xq.example, name: 星球, userfrom: 9}
kafka:
  brokers: [127.0.0.1:9092, 127.0.0.1:9093]
  groupid: g
  topic_playuser: pu
  topic_getui: gt
  topic_msg: msg
  topic_familygame: fg
  topic_opcard: oc
  minbytes: 1
  maxbytes: 1024
alilog: {endpoint: log.example, accessKeyId: AKID, accessKeySecret: ak-SECRET-ali, project: p, topic: t}
vesk: {ip: 127.0.0.1, port: 4321, max_pool_size: 4, app_id: club, auth_key: ak-SECRET-vesk}
recordmount: {2: 20, 1: 10}
)";

// Stdout is captured around the load alone, so the returned text is exactly what LoadYaml printed
// and later assertion messages still reach the console. The error goes out through err when the
// caller passes one; with the default null pointer it is dropped.
std::string LoadCapturing(const std::string& doc, core::Error* err = nullptr) {
  testing::internal::CaptureStdout();
  core::Error e = config::LoadYaml(doc);
  std::string out = testing::internal::GetCapturedStdout();
  if (err) *err = e;
  return out;
}

TEST(ConfigTest, DumpPrintsEachLineAndNoSecret) {
  core::Error err;
  const std::string out = LoadCapturing(kFull, &err);
  ASSERT_FALSE(err) << err.Text();
  // The comparison covers the whole dump, so line order and labels count too. Three values differ
  // from the way kFull writes them: recordmount is given as 2, 1 but prints in ascending key
  // order, mysql_zhanji has no io_timeout and prints 0, and secret fields print as a row of
  // asterisks.
  const std::string want =
      "====load config start==================================\n"
      " Port:8090\n"
      " RunMode:debug\n"
      " MaxServerConn:300\n"
      " 跨域处理: cross: true\n"
      " 战绩挂载: recordmount: map[1:10 2:20]\n"
      " FreeCard:true\n"
      " Log:{&{Dir:/tmp/logs File:club Level:3 SaveFile:false}}\n"
      " Brand:{&{ID:1 Tag:xq Domain:xq.example Name:星球 Userfrom:9}}\n"
      " Kafka:{&{Brokers:[127.0.0.1:9092 127.0.0.1:9093] GroupID:g TopicPlayUser:pu "
      "TopicGetui:gt TopicMsg:msg TopicFamilyGame:fg TopicOpCard:oc MinBytes:1 MaxBytes:1024}}\n"
      " zhanji mysql :{&{Host:127.0.0.1:3307 DBName:zj User:zj Password:****** "
      "MaxIdleConnection:1 MaxConnection:2 IOTimeout:0}}\n"
      " mysql :{&{Host:127.0.0.1:3306 DBName:club User:club Password:****** "
      "MaxIdleConnection:5 MaxConnection:20 IOTimeout:7}}\n"
      " redis :{&{Addr:127.0.0.1:6379 Password:****** DB:2 PoolSize:10 PoolTimeout:3}}\n"
      " Redis8 :{&{Addr:127.0.0.1:6380 Password:****** DB:8 PoolSize:1 PoolTimeout:1}}\n"
      " propServer :{&{Addr:127.0.0.1 Port:7000 TimeOut:5}}\n"
      " admin Vesk:{&{IP:127.0.0.1 Port:4321 MaxPoolSize:4 AppID:club AuthKey:******}}\n"
      " alilog Alilog:{&{Endpoint:log.example AccessKeyID:AKID AccessKeySecret:****** "
      "Project:p Topic:t}}\n"
      "====load config end====================================\n";
  EXPECT_EQ(out, want);
  EXPECT_THAT(out, Not(HasSubstr("SECRET")));
  // The signing key does not contain the marker word SECRET, so the check above would miss it.
  EXPECT_THAT(out, Not(HasSubstr("0123456789abcdef")));
  EXPECT_THAT(out, Not(HasSubstr("dict_host")));
  // A dump line that ended in one of the avatar domains would end in "example" and a line break.
  // The brand and alilog domains do appear in the dump, but a blank follows them, so they do not
  // match.
  EXPECT_THAT(out, Not(HasSubstr("example\n")));
}

TEST(ConfigTest, AccessorsReturnTheInstalledValues) {
  ASSERT_FALSE(config::LoadYaml(kFull));
  EXPECT_EQ(config::GetPort(), 8090);
  EXPECT_TRUE(config::GetFreeCard());
  EXPECT_TRUE(config::GetCross());
  EXPECT_EQ(config::RunMode(), "debug");
  // Masking applies to printing only: this key and the secrets checked below come back from the
  // accessors in full.
  EXPECT_EQ(config::GetSignKey(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(config::GetDebugToken(), "tok-SECRET-debug");
  EXPECT_EQ(config::GetDictHost(), "127.0.0.1:9000");
  EXPECT_EQ(config::GetAvatarOldDomain(), "old.example");
  EXPECT_EQ(config::GetAvatarNewDomain(), "new.example");
  // The 20 comes from the key spelled max_conncetion in kFull; that spelling is the one the record
  // reads.
  EXPECT_EQ(config::GetMysql().MaxConnection, 20);
  EXPECT_EQ(config::GetMysql().Password, "pw-SECRET-mysql");
  EXPECT_EQ(config::GetRedis().PoolTimeout, 3);
  EXPECT_EQ(config::GetPropServer().Port, 7000);
  EXPECT_EQ(config::GetBrand().Name, "星球");
  EXPECT_EQ(config::GetKafka().Brokers,
            (std::vector<std::string>{"127.0.0.1:9092", "127.0.0.1:9093"}));
  EXPECT_EQ(config::GetAlilog().AccessKeySecret, "ak-SECRET-ali");
  EXPECT_EQ(config::GetVesk().AuthKey, "ak-SECRET-vesk");
  EXPECT_EQ(config::GetLog().Level, 3);
  EXPECT_TRUE(config::MissingSections().empty());
}

TEST(ConfigTest, AbsentValuesReadAsTheirDefaults) {
  // "max_connection" is not the key the record reads; run_mode is absent.
  const std::string out = LoadCapturing("port: 1\nmysql: {host: h, max_connection: 7}\n");
  EXPECT_EQ(config::GetMysql().MaxConnection, 0);
  // The accessor turns an absent run mode into "release", while the dump checked next shows the
  // raw empty value.
  EXPECT_EQ(config::RunMode(), "release");
  EXPECT_THAT(out, HasSubstr("\n RunMode:\n"));
  EXPECT_THAT(out, HasSubstr("\n Log:{<nil>}\n"));
  EXPECT_THAT(out, HasSubstr("\n 战绩挂载: recordmount: map[]\n"));
  EXPECT_EQ(config::GetRedis().Addr, "");  // absent section: a default record
  // mysql is present, though only partly filled, so it is not listed. mysql_zhanji and redis8 are
  // absent too, yet they are not reported as missing. The order of the names is part of the check.
  EXPECT_EQ(
      config::MissingSections(),
      (std::vector<std::string>{"log", "redis", "propServer", "brand", "kafka", "alilog", "vesk"}));
}

TEST(ConfigTest, UndecodableDocumentChangesNothing) {
  // Port 8090 is the mark of this document. Several of the bad ones carry a valid "port: 1" before
  // their broken part, so a load that installed values as it decoded them would leave 1 behind.
  ASSERT_FALSE(config::LoadYaml(kFull));
  const char* const bad[] = {
      "port: abc\n",                                         // text for an integer
      "port: 1\nlog: [a, b]\n",                              // a list for a section
      "port: [1]\n",                                         // a list for an integer
      "port: 1\nrecordmount: {-1: 2}\n",                     // negative key for an unsigned map key
      "port: 1\nlog: {savefile: maybe}\n",                   // not a boolean
      "port: 1\nmysql: {max_idle: 99999999999999999999}\n",  // out of range
      "port: [1\n",                                          // not YAML
  };
  for (const char* doc : bad) {
    core::Error err;
    const std::string out = LoadCapturing(doc, &err);
    EXPECT_TRUE(err) << doc;
    // A failed load prints nothing at all, not even the start line of the dump.
    EXPECT_EQ(out, "") << doc;
    EXPECT_EQ(config::GetPort(), 8090) << doc;
  }
  // Two mistakes in one document must both be reported, so decoding may not stop at the first one.
  // The second is named by its path, section and key joined with a dot.
  core::Error err = config::LoadYaml("port: abc\nlog: {level: x}\n");
  EXPECT_THAT(err.Text(), HasSubstr("'port' expects an integer, got text \"abc\""));
  EXPECT_THAT(err.Text(), HasSubstr("'log.level'"));
}

TEST(ConfigTest, ChangeReinitialisesOnlyWhatChanged) {
  std::vector<config::EntityLog> log_inits;
  std::vector<config::EntityRedis> redis_inits;
  config::SetHooksForTest([&](const config::EntityLog& l) { log_inits.push_back(l); }, nullptr);
  // The hook records each record it is given and fails for one chosen address, which lets the last
  // step below test a failed re-initialisation.
  config::OnRedisChange([&](const config::EntityRedis& r) {
    redis_inits.push_back(r);
    return r.Addr == "unreachable:1" ? core::Error::New("dial tcp: refused") : core::Error();
  });
  ASSERT_FALSE(config::LoadYaml(kFull));
  // Whether the first load calls the hooks depends on what earlier tests left installed, so its
  // calls are thrown away and counting starts here.
  log_inits.clear();
  redis_inits.clear();

  std::string doc = kFull;
  // The 8 is the length of "level: 3", which occurs once in kFull, so only the log section
  // changes.
  doc.replace(doc.find("level: 3"), 8, "level: 1");
  ASSERT_FALSE(config::LoadYaml(doc));
  ASSERT_EQ(log_inits.size(), 1u);
  EXPECT_EQ(log_inits[0].Level, 1);
  EXPECT_TRUE(redis_inits.empty());

  ASSERT_FALSE(config::LoadYaml(doc));  // the same document again
  EXPECT_EQ(log_inits.size(), 1u);
  EXPECT_TRUE(redis_inits.empty());

  doc.replace(doc.find("addr: 127.0.0.1:6379"), 20, "addr: unreachable:1");
  // The load still reports success when the redis hook returns an error. The log count stays at 1
  // because that section is the same as in the previous load.
  ASSERT_FALSE(config::LoadYaml(doc));
  EXPECT_EQ(log_inits.size(), 1u);
  ASSERT_EQ(redis_inits.size(), 1u);
  EXPECT_EQ(config::GetRedis().Addr, "unreachable:1");  // installed even though re-init failed

  // Both hooks hold references to the vectors above, which end with this function, so neither may
  // stay installed for a later load.
  config::SetHooksForTest(nullptr, nullptr);
  config::OnRedisChange(nullptr);
}

}  // namespace
