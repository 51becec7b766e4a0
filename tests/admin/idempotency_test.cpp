// The Idempotency-Key check end to end: signed requests through real HTTP to the admin router,
// the keys in real Redis (the test servers'; a private redis-server for the one that stops),
// club rows on a MariaDB database of the test's own, players in the user/account simulator.
// Needs the servers of scripts/stack.sh (CLUB_MYSQL_ADDR and the others); fails without them.
#include "admin/idempotency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "admin/admin.h"
#include "core/request_scope.h"
#include "core/text.h"
#include "form/form.h"
#include "ops/ops.h"
#include "sim/vesk/sim.h"
#include "store/redis/redis.h"
#include "support/admin_server.h"
#include "support/child.h"
#include "support/config_server.h"
#include "support/env.h"
#include "support/peers.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The two routes leave different traces: setRegion changes a row that can be read back, and
// createClub adds a row and looks the player up in the simulator. The tests use these to tell a
// replay from a second run.
constexpr const char* kRegion = "/v1/admin/setRegion";
constexpr const char* kCreate = "/v1/admin/createClub";

// The admin server and the simulator are started once and shared by the suite, while the Redis
// client belongs to the whole process. Rows and Redis keys stay behind between tests, so each test
// uses its own clubs, players and keys.
class IdempotencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::AdminServer("idempotency_test");
    vesk_ = new testsupport::VeskPeer;
    UseSharedRedis();
  }
  static void TearDownTestSuite() {
    delete vesk_;
    delete server_;
  }
  void SetUp() override {
    // Several tests expect an exact size of Calls(), which holds only if the simulator starts each
    // test without earlier calls.
    vesk_->Clear();
    // Brings back the default settings after tests that shorten the TTL or the lease.
    server_->Configure();
  }

  // Also called at the end of the test that stops its private Redis, to point the process-wide
  // client back at the shared one.
  static void UseSharedRedis() {
    core::Error err = redis::Init(testsupport::Env("CLUB_REDIS_ADDR"),
                                  testsupport::Env("CLUB_REDIS_PASSWORD"), 0, 4, 2);
    ASSERT_FALSE(err) << err.Text();
  }

  // A key no other run has used: Redis outlives the test process.
  static std::string Key(const std::string& name) { return name + "-" + core::NewRequestId(); }

  // Posts the signed `fields` with "Idempotency-Key: <header>" (none when empty).
  static testsupport::Response Post(const std::string& path, const std::string& fields,
                                    const std::string& header, uint16_t port = 0) {
    // Port 0 stands for the server in this process; the two-instance test passes a port
    // explicitly.
    testsupport::Client client(port ? port : server_->port());
    const std::string extra = header.empty() ? "" : "Idempotency-Key: " + header + "\r\n";
    // The fields are signed here, so each request made through Post passes the Authorization check
    // and reaches the idempotency check. Tests of unsigned requests must use the client directly.
    auto r = client.Do("POST", path, testsupport::AdminServer::Signed(fields),
                       "application/x-www-form-urlencoded", extra);
    EXPECT_TRUE(r.has_value()) << path << " " << fields;
    // Without an answer the caller gets an empty Response, so its own checks fail instead of
    // reading a missing value.
    return r.value_or(testsupport::Response{});
  }

  static int64_t AddClub(const std::string& region) {
    auto r = server_->db().pool()->Exec(
        "INSERT INTO club_friends (manage_game_user_id, name, region) VALUES (1, 'idem', ?)",
        region);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.has_value() ? r->last_insert_id : 0;
  }
  static std::string RegionOf(int64_t club) {
    // The row is read straight from the database, past the service, so the result does not depend
    // on what the service answers.
    std::string region;
    EXPECT_FALSE(server_->db()
                     .pool()
                     ->QueryRow("SELECT region FROM club_friends WHERE id = ?", club)
                     .Scan(&region));
    return region;
  }
  // Changes the row behind the service's back. After a first request has written its region, a
  // different value is put here; if a retry ran the handler again, the old region would return.
  static void SetRegion(int64_t club, const std::string& region) {
    ASSERT_TRUE(server_->db()
                    .pool()
                    ->Exec("UPDATE club_friends SET region = ? WHERE id = ?", region, club)
                    .has_value());
  }
  static int64_t ClubsOf(int64_t user) {
    // Starts at -1 so that a failed query cannot pass for a player without clubs.
    int64_t n = -1;
    EXPECT_FALSE(
        server_->db()
            .pool()
            ->QueryRow("SELECT COUNT(*) FROM club_friends WHERE manage_game_user_id = ?", user)
            .Scan(&n));
    return n;
  }
  static std::string Fields(int64_t club, const std::string& region) {
    // The region is inserted without URL escaping, which suits the plain digits the tests pass.
    return text::Sprintf("clubid=%d&region=%s", club, region);
  }

  static inline testsupport::AdminServer* server_ = nullptr;
  static inline testsupport::VeskPeer* vesk_ = nullptr;
};

TEST(IdempotencyKeyTest, ParsesAStringOrATokenAndRefusesEverythingElse) {
  struct Case {
    // The raw header value. The cases sit on both sides of the limits: 255 characters pass and 256
    // fail, bare or quoted; blanks around the value are ignored but a blank inside is refused; a
    // quote must be closed and nothing may follow it.
    std::string value;
    std::string key;  // "" when refused
  } cases[] = {
      {"abc", "abc"},
      {"\"abc\"", "abc"},
      {"  \"a-b_c.d:e~f+g/h=\" ", "a-b_c.d:e~f+g/h="},
      {"8e0f1c2a-77b4-4c55-9d1e-3f0c2b1a9e77", "8e0f1c2a-77b4-4c55-9d1e-3f0c2b1a9e77"},
      {std::string(255, 'k'), std::string(255, 'k')},
      {"", ""},
      {"\"\"", ""},
      {std::string(256, 'k'), ""},
      {"\"" + std::string(256, 'k') + "\"", ""},
      {"\"abc", ""},
      {"\"", ""},
      {"abc\"", ""},
      {"\"abc\";p=1", ""},
      {"abc;p=1", ""},
      {"abc, def", ""},
      {"a b", ""},
      {"\"a\\\"b\"", ""},
      {"ключ", ""},
      {"a\tb", ""},
      {"a@b", ""},
  };
  for (const Case& c : cases) {
    const core::Result<std::string> key = admin::ParseIdempotencyKey(c.value);
    // An empty string can stand for "refused" because no valid key is empty: both the empty header
    // and the empty quoted string are errors.
    if (c.key.empty()) {
      EXPECT_FALSE(key.has_value()) << c.value;
    } else {
      ASSERT_TRUE(key.has_value()) << c.value << ": " << key.error().Text();
      EXPECT_EQ(*key, c.key);
    }
  }
}

TEST_F(IdempotencyTest, ARetryReplaysTheAnswerByteForByteAndRunsNothing) {
  vesk_->sim().SetUser(9101, R"({"result":0,"id":9101,"appid":3,"channelid":7,"city":4401})");
  const std::string key = Key("create");
  // The name is not ASCII, so it has to be escaped before it goes into the form body.
  const std::string fields = "clubname=" + form::QueryEscape("重试圈") + "&userid=9101";
  // The counters run for the whole process and other tests raise them too, so only the differences
  // between two readings mean anything.
  const admin::IdempotencyCounts before = admin::GetIdempotencyCounts();

  const testsupport::Response first = Post(kCreate, fields, key);
  ASSERT_THAT(first.body, HasSubstr("创建成功！"));
  // An absent header reads as an empty string: the first answer must not claim to be a replay.
  EXPECT_EQ(first.Header("Idempotent-Replayed"), "");
  // The string form names the same key.
  for (const std::string& header : {key, "\"" + key + "\""}) {
    const testsupport::Response again = Post(kCreate, fields, header);
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.Header("Content-Type"), first.Header("Content-Type"));
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  }
  // Three posts, one club. If the quoted header had counted as a different key, a second club
  // would have been created.
  EXPECT_EQ(ClubsOf(9101), 1);
  EXPECT_EQ(vesk_->sim().Calls().size(), 1u);  // the player was looked up once

  const admin::IdempotencyCounts after = admin::GetIdempotencyCounts();
  EXPECT_EQ(after.fresh - before.fresh, 1u);
  // Of the three posts, one ran and two were replayed, one with the bare and one with the quoted
  // key.
  EXPECT_EQ(after.replayed - before.replayed, 2u);
  ops::Metrics metrics({});
  ops::AddServiceReadings(metrics);
  EXPECT_THAT(metrics.Text(),
              HasSubstr(text::Sprintf("club_idempotency_requests_total{result=\"replayed\"} %d",
                                      after.replayed)));
  // The prefix is 16 characters long, so the rest is the digest that the log line names. A change
  // of the prefix has to be followed here.
  const std::string digest =
      admin::IdempotencyRedisKey(key).substr(16);  // after "club-admin:idem:"
  EXPECT_THAT(server_->LogText(), HasSubstr("idempotency: key " + digest +
                                            ": replayed the answer of /v1/admin/createClub"));

  // Redis holds the key's digest, never its text.
  std::shared_ptr<redis::RedisClient> redis = redis::Client();
  // Reads the stored record directly: it must contain the answer's body but not the key's text.
  auto value = redis->Do({"GET", admin::IdempotencyRedisKey(key)});
  ASSERT_TRUE(value.has_value());
  EXPECT_THAT(value->str, HasSubstr(first.body));
  EXPECT_THAT(value->str, Not(HasSubstr(key)));
  // The line above looked into the value; this searches the names of all Redis keys for the
  // client's key as a substring.
  auto keys = redis->Do({"KEYS", "*" + key + "*"});
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->elements.empty());
}

TEST_F(IdempotencyTest, AFailedAnswerIsKeptToo) {
  const std::string key = Key("missing");
  // An id 1000 above the newest row, so the first request finds no club and fails.
  const int64_t club = AddClub("1") + 1000;  // no such club
  const testsupport::Response first = Post(kRegion, Fields(club, "3301"), key);
  EXPECT_EQ(first.body, R"({"status":99,"msg":"操作失败"})");
  // The club now exists, so a second run would succeed and set region 3301. Getting the old
  // failure back and still reading "1" below proves that the stored answer was used.
  ASSERT_TRUE(
      server_->db()
          .pool()
          ->Exec("INSERT INTO club_friends (id, name, region) VALUES (?, 'late', '1')", club)
          .has_value());
  const testsupport::Response again = Post(kRegion, Fields(club, "3301"), key);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(RegionOf(club), "1");
}

TEST_F(IdempotencyTest, TheKeyOfOtherFieldsOrAnotherRouteIs422AndRunsNothing) {
  const int64_t club = AddClub("1");
  const std::string key = Key("mismatch");
  // This request ties the key to its route and fields. The mismatches below are measured against
  // it.
  ASSERT_THAT(Post(kRegion, Fields(club, "3301"), key).body, HasSubstr(R"("status":0)"));
  // Neither 3301 nor 3302, so a run of any refused request that writes a region would show in the
  // final check.
  SetRegion(club, "7");

  struct Case {
    const char* name;
    // Each case differs from the first request in one respect. The extra "note" shows that the
    // whole form is compared, and the last case keeps the same club but goes to another route.
    std::string path, fields;
  } cases[] = {
      {"another region", kRegion, Fields(club, "3302")},
      {"one more field", kRegion, Fields(club, "3301") + "&note=x"},
      {"another route", "/v1/admin/setCate", text::Sprintf("clubid=%d", club)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Response r = Post(c.path, c.fields, key);
    // Unlike signature refusals, these use a real HTTP status and the problem+json type.
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    EXPECT_THAT(r.body, HasSubstr(R"("type":"about:blank","title":"Unprocessable Content",)"
                                  R"("status":422)"));
  }
  EXPECT_EQ(RegionOf(club), "7");
  // The same fields in another order are the same request.
  const testsupport::Response same =
      Post(kRegion, text::Sprintf("region=3301&clubid=%d", club), key);
  // The fields are compared regardless of their order. The replay also shows that the three
  // refused requests left the stored answer in place.
  EXPECT_EQ(same.Header("Idempotent-Replayed"), "true");
}

TEST_F(IdempotencyTest, TheKeyOfARequestStillRunningIs409) {
  // The delayed look-up keeps the first request inside its handler for 1.5 seconds, the time in
  // which the second must arrive.
  vesk_->sim().SetDelay("UserInfoNoLoginData", "9201", 1500ms);
  const std::string key = Key("running");
  const std::string fields = "clubname=slow&userid=9201";
  // Read before the first request starts. Read later, the count might already include its call,
  // and WaitCalls would wait for one more that never comes.
  const uint64_t calls = vesk_->sim().CallCount();
  // The lambda refers to key and fields by reference. That holds on an early return as well: the
  // future is destroyed before them, and the destructor of a std::async future waits for its task.
  auto first = std::async(std::launch::async, [&] { return Post(kCreate, fields, key); });
  ASSERT_TRUE(vesk_->sim().WaitCalls(calls + 1, 10s));  // the first is inside its handler

  const testsupport::Response second = Post(kCreate, fields, key);
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.Header("Content-Type"), "application/problem+json");
  EXPECT_THAT(second.body, HasSubstr(R"("title":"Conflict","status":409)"));

  // The first request finishes normally; the conflict did not disturb it.
  EXPECT_THAT(first.get().body, HasSubstr("创建成功！"));
  // The 409 was not stored as the key's answer. Once the first request is done, the same key
  // replays its success.
  EXPECT_EQ(Post(kCreate, fields, key).Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(ClubsOf(9201), 1);
  EXPECT_EQ(vesk_->sim().Calls().size(), 1u);
}

TEST_F(IdempotencyTest, MalformedKeysAre400AndRoutesThatChangeNothingIgnoreTheHeader) {
  const int64_t club = AddClub("1");
  // One value for each broken rule: an empty string, one character over the limit, a semicolon, an
  // unclosed quote and a blank inside.
  for (const std::string& header : {std::string("\"\""), std::string(256, 'k'), std::string("a;b"),
                                    std::string("\"open"), std::string("a b")}) {
    const testsupport::Response r = Post(kRegion, Fields(club, "5"), header);
    EXPECT_EQ(r.status, 400u) << header;
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    EXPECT_THAT(r.body, HasSubstr(R"("title":"Bad Request","status":400)"));
  }
  {  // the header twice
    // Post sends at most one key header, so the client is used directly. "a" and "b" would each be
    // valid alone; having two is what is refused.
    testsupport::Client client(server_->port());
    auto r = client.Do("POST", kRegion, testsupport::AdminServer::Signed(Fields(club, "5")),
                       "application/x-www-form-urlencoded",
                       "Idempotency-Key: a\r\nIdempotency-Key: b\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400u);
  }
  // All six refused requests asked for region 5, so the unchanged row shows that none of them ran.
  EXPECT_EQ(RegionOf(club), "1");

  // A look-up takes no key, whatever its header says, and answers as it always does.
  const testsupport::Response info = Post("/v1/admin/userInfo", "userid=9301", "not a key");
  // "not a key" contains blanks and would get 400 on a route that changes data.
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(IdempotencyTest, AnUnsignedRequestNeverReservesItsKey) {
  const int64_t club = AddClub("1");
  const std::string key = Key("unsigned");
  testsupport::Client client(server_->port());
  // Sent without Post, which would add a correct sign.
  auto r = client.Do("POST", kRegion, Fields(club, "9") + "&sign=00",
                     "application/x-www-form-urlencoded", "Idempotency-Key: " + key + "\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, R"({"msg":"签名验证失败","status":401})");
  // Checked before the signed request below, because that one creates the Redis key itself.
  auto exists = redis::Client()->Do({"EXISTS", admin::IdempotencyRedisKey(key)});
  ASSERT_TRUE(exists.has_value());
  EXPECT_EQ(exists->integer, 0);
  // The key is still new for the signed request.
  EXPECT_THAT(Post(kRegion, Fields(club, "9"), key).body, HasSubstr(R"("status":0)"));
  EXPECT_EQ(RegionOf(club), "9");
}

// The service executable as a second instance, on the same database, Redis and user/account
// simulator as the server in this process.
class SecondInstance {
 public:
  // Publishes the configuration first, then starts the executable and returns once its port
  // accepts connections, so a test can send requests at once.
  explicit SecondInstance(testsupport::AdminServer& first, uint16_t vesk_port) {
    // The port has to be chosen up front because it is written into the configuration that the
    // child reads.
    port_ = FreePort();
    // The arguments fill the nine placeholders strictly in order. A setting added to the text
    // needs its argument in the same place.
    config_.Write(
        "club-admin", "default", "club.yaml",
        text::Sprintf(R"(port: %d
run_mode: release
sign_key: "%s"
log: {level: 2, savefile: false}
mysql: {host: "%s", database: "%s", username: "%s", password: "%s", max_idle: 4, max_conncetion: 16}
redis: {addr: "%s", password: "%s", db: 0, pool_size: 4, pool_timeout: 3}
propServer: {addr: 127.0.0.1, port: 1, timeout: 1}
brand: {id: 1, tag: t, domain: t.test, name: t, userfrom: 1}
kafka: {brokers: []}
alilog: {endpoint: ""}
vesk: {ip: 127.0.0.1, port: %d, max_pool_size: 4, app_id: "10001", auth_key: sim-auth-key}
)",
                      port_, testsupport::AdminServer::kKey, testsupport::Env("CLUB_MYSQL_ADDR"),
                      first.db().name(), testsupport::Env("CLUB_MYSQL_USER"),
                      testsupport::Env("CLUB_MYSQL_PASSWORD"), testsupport::Env("CLUB_REDIS_ADDR"),
                      testsupport::Env("CLUB_REDIS_PASSWORD"), vesk_port));
    const std::filesystem::path dir = config_.Scratch();
    process_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {CLUB_ADMIN_BIN},
        .env = std::vector<std::string>{"agollo_appid=club-admin", "agollo_ip=" + config_.Addr(),
                                        "agollo_namespaces=club.yaml", "agollo_onenamespacemode=1",
                                        "agollo_tagname=yaml", "PATH=/usr/bin:/bin"},
        .stdout_file = dir / "stdout",
        .stderr_file = dir / "stderr"});
    // If the port never opens, the failure message includes what the child wrote to both outputs.
    EXPECT_TRUE(testsupport::Await([&] { return Listening(); }))
        << testsupport::ReadFile(dir / "stdout") << testsupport::ReadFile(dir / "stderr");
  }
  uint16_t port() const { return port_; }

 private:
  static uint16_t FreePort() {
    boost::asio::io_context io;
    // Binding to port 0 lets the system pick a free port. The acceptor closes on return, which
    // releases the port for the child.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  bool Listening() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket c(io);
    boost::system::error_code ec;
    // The overload with an error code reports a refused connection as a value; the other overload
    // would throw while the child is still starting.
    c.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }
  // Declared before process_ and therefore destroyed after it, so the configuration server
  // outlives the child that uses it.
  testsupport::ConfigServer config_;
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::Child> process_;
};

TEST_F(IdempotencyTest, AnotherInstanceOnTheSameRedisReplaysTheKeyAndKeepsTheLimits) {
  SecondInstance second(*server_, vesk_->sim().port());
  const uint16_t ports[] = {server_->port(), second.port()};

  // Replayed byte for byte by the other instance, in either direction.
  for (int first = 0; first < 2; ++first) {
    SCOPED_TRACE(first);
    const int64_t club = AddClub("1");
    const std::string key = Key("two");
    const testsupport::Response answer = Post(kRegion, Fields(club, "4401"), key, ports[first]);
    ASSERT_THAT(answer.body, HasSubstr(R"("status":0)"));
    SetRegion(club, "8");
    // 1 - first picks the other instance: the first round goes from this process to the child, the
    // second the other way.
    const testsupport::Response replay = Post(kRegion, Fields(club, "4401"), key, ports[1 - first]);
    EXPECT_EQ(replay.body, answer.body);
    EXPECT_EQ(replay.Header("Content-Type"), answer.Header("Content-Type"));
    EXPECT_EQ(replay.Header("Idempotent-Replayed"), "true");
    EXPECT_EQ(RegionOf(club), "8");
  }

  // While one instance runs the key, the other answers 409.
  vesk_->sim().SetDelay("UserInfoNoLoginData", "9401", 1500ms);
  const std::string key = Key("two-running");
  const uint64_t calls = vesk_->sim().CallCount();
  auto running = std::async(std::launch::async,
                            [&] { return Post(kCreate, "clubname=a&userid=9401", key, ports[0]); });
  ASSERT_TRUE(vesk_->sim().WaitCalls(calls + 1, 10s));
  // Only Redis can tell the other instance that the key is in use, because the first request runs
  // in a different process.
  EXPECT_EQ(Post(kCreate, "clubname=a&userid=9401", key, ports[1]).status, 409u);
  EXPECT_THAT(running.get().body, HasSubstr("创建成功！"));
  EXPECT_EQ(ClubsOf(9401), 1);

  // Thirty creations for one player spread over both instances keep the limit of 3.
  std::vector<std::future<testsupport::Response>> answers;
  // The posts alternate, 15 to each instance, and carry no key, so no idempotency check holds them
  // back. A limit counted separately in each process would let up to 6 through.
  for (int i = 0; i < 30; ++i) {
    // i is captured by value because the loop changes it while the tasks run.
    answers.push_back(std::async(std::launch::async, [&, i] {
      return Post(kCreate, text::Sprintf("clubname=p%d&userid=9402", i), "", ports[i % 2]);
    }));
  }
  int created = 0;
  for (auto& a : answers) created += a.get().body.find("创建成功！") != std::string::npos;
  EXPECT_EQ(created, 3);
  // The answers and the rows must agree: exactly three clubs exist, not merely three answers that
  // report success.
  EXPECT_EQ(ClubsOf(9402), 3);
}

TEST_F(IdempotencyTest, AKeptAnswerExpiresAfterTheTtl) {
  server_->Configure("idempotency_ttl: 1\n");
  const int64_t club = AddClub("1");
  const std::string key = Key("ttl");
  ASSERT_THAT(Post(kRegion, Fields(club, "11"), key).body, HasSubstr(R"("status":0)"));
  auto ttl = redis::Client()->Do({"PTTL", admin::IdempotencyRedisKey(key)});
  ASSERT_TRUE(ttl.has_value());
  // PTTL counts in milliseconds, so a TTL of one second gives at most 1000. Redis returns -1 for a
  // key without expiry and -2 for a missing key, which the lower bound rules out.
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 1000);
  // Differs from the 11 of the request, so the row shows whether the handler ran a second time.
  SetRegion(club, "2");
  ASSERT_TRUE(testsupport::Await([&] {
    auto e = redis::Client()->Do({"EXISTS", admin::IdempotencyRedisKey(key)});
    // A failed query does not count as expiry; only a clear answer of 0 ends the wait.
    return e.has_value() && e->integer == 0;
  }));
  const testsupport::Response again = Post(kRegion, Fields(club, "11"), key);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "");
  EXPECT_EQ(RegionOf(club), "11");  // ran again
}

// A request that never answered (its handler raised, as when its instance dies) holds its key
// until the lease ends; then the key runs again.
TEST_F(IdempotencyTest, AnUnfinishedRequestHoldsItsKeyForTheLease) {
  server_->Configure("idempotency_lease: 1\n");
  // The look-up fails inside the handler, after the key has been reserved. The error must not
  // outlast this request, since the last Post expects success.
  vesk_->sim().SetError("UserInfoNoLoginData", "boom", 1);
  const std::string key = Key("lease");
  const std::string fields = "clubname=lease&userid=9501";
  testsupport::Client client(server_->port());
  // The connection ends without an answer. Post would report that as a failure, so the client is
  // used directly.
  EXPECT_FALSE(client
                   .Do("POST", kCreate, testsupport::AdminServer::Signed(fields),
                       "application/x-www-form-urlencoded", "Idempotency-Key: " + key + "\r\n")
                   .has_value());
  // Must arrive within the one-second lease. The key still counts as running, although nobody is
  // working on it any more.
  EXPECT_EQ(Post(kCreate, fields, key).status, 409u);
  ASSERT_TRUE(testsupport::Await([&] {
    auto e = redis::Client()->Do({"EXISTS", admin::IdempotencyRedisKey(key)});
    return e.has_value() && e->integer == 0;
  }));
  EXPECT_THAT(Post(kCreate, fields, key).body, HasSubstr("创建成功！"));
  // The failed run left no club behind, so the repeat makes the only one.
  EXPECT_EQ(ClubsOf(9501), 1);
}

// Redis stopped: 503 and nothing runs; the request without a key is served as ever.
TEST_F(IdempotencyTest, RedisUnreachableIs503AndRunsNothing) {
  // The process id keeps test runs on the same machine out of each other's directory.
  const std::string dir = testing::TempDir() + text::Sprintf("idem-redis-%d", ::getpid());
  std::filesystem::create_directories(dir);
  const int port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  // Persistence is switched off and the server listens on loopback only, so it leaves no data to
  // clean up but its log.
  auto private_redis = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
      .argv = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", "--dir", dir},
      .stdout_file = dir + "/redis.log"});
  ASSERT_TRUE(testsupport::Await([&] {
    // Init returns an error until the server accepts connections. The attempt that succeeds also
    // makes this server the one the whole process uses.
    return !redis::Init("127.0.0.1:" + std::to_string(port), "", 0, 2, 1);
  })) << testsupport::ReadFile(dir + "/redis.log");
  // The client keeps pointing at the stopped server, which is the state the next requests have to
  // meet.
  private_redis.reset();  // killed

  const int64_t club = AddClub("1");
  const testsupport::Response r = Post(kRegion, Fields(club, "6"), Key("down"));
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
  EXPECT_THAT(r.body, HasSubstr(R"("title":"Service Unavailable","status":503)"));
  // With Redis gone the service cannot know whether the key was used before, so it refuses instead
  // of risking a second run.
  EXPECT_EQ(RegionOf(club), "1");
  // An empty header argument sends no key, so this request goes through although Redis is down.
  EXPECT_THAT(Post(kRegion, Fields(club, "6"), "").body, HasSubstr(R"("status":0)"));

  // Without this, tests that run later in the process would still be using the stopped server.
  UseSharedRedis();
  std::filesystem::remove_all(dir);
}

}  // namespace
