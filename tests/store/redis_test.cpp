// The Redis connections against a real redis-server.
#include "store/redis/redis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/logs.h"
#include "core/text.h"
#include "support/child.h"
#include "support/database.h"

namespace {

using std::chrono::seconds;

// Connects to the server named by the environment. Keys carry the process id, so test binaries
// running at the same time on one server do not touch each other's data. Make builds clients
// separate from the shared redis::Client(), each with its own database, pool size and read
// timeout.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = testsupport::Env("CLUB_REDIS_ADDR");
    password_ = testsupport::Env("CLUB_REDIS_PASSWORD");
    prefix_ = text::Sprintf("store_redis_test_%d_", ::getpid());
  }
  std::shared_ptr<redis::RedisClient> Make(int64_t db, int pool = 0, int timeout_s = 0) {
    redis::Options o;
    o.addr = addr_;
    o.password = password_;
    o.db = db;
    o.pool_size = pool;
    o.read_timeout = seconds(timeout_s);
    return std::make_shared<redis::RedisClient>(o);
  }
  std::string Key(const std::string& k) const { return prefix_ + k; }

  std::string addr_, password_, prefix_;
};

TEST_F(RedisTest, InitMakesTheDefaultClientAndKeepsItWhenALaterInitFails) {
  ASSERT_FALSE(redis::Init(addr_, password_, 0, 2, 2));
  auto first = redis::Client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->options().pool_size, 2);
  EXPECT_EQ(first->options().read_timeout, seconds(2));

  // The cases fail at different steps: signing in, selecting the database, dialling and parsing
  // the address. The first two need a server that has a password set.
  struct Case {
    std::string addr, password;
    int64_t db;
    std::string want;
  } cases[] = {
      {addr_, "wrong", 0, "WRONGPASS"},
      {addr_, "", 0, "NOAUTH"},
      {addr_, password_, 99, "DB index is out of range"},
      {"127.0.0.1:1", password_, 0, "redis: dial 127.0.0.1:1: Connection refused"},
      {"127.0.0.1:x", password_, 0, "not a host:port address"},
  };
  for (const auto& c : cases) {
    auto err = redis::Init(c.addr, c.password, c.db, 2, 2);
    ASSERT_TRUE(err) << c.want;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    // Error texts end up in logs, so they must not carry the password. An empty password would
    // fail this check, since find("") matches at position 0.
    EXPECT_EQ(err.Text().find(password_), std::string::npos) << "password in " << err.Text();
    // Compares pointers: a failed Init must leave the very same client in place, not an equal one.
    EXPECT_EQ(redis::Client(), first);
  }
  EXPECT_FALSE(first->Ping());

  ASSERT_FALSE(redis::Init(addr_, password_, 1, 0, 0));
  auto second = redis::Client();
  EXPECT_NE(second, first);
  // Defaults for what is not configured.
  EXPECT_EQ(second->options().pool_size, redis::RedisClient::kDefaultPoolSize);
  EXPECT_EQ(second->options().read_timeout, redis::RedisClient::kDefaultReadTimeout);
  EXPECT_FALSE(first->Ping());  // a replaced client stays usable by who holds it
}

TEST_F(RedisTest, CommandsOfTheMemberExitsOnTheSelectedDatabase) {
  auto c = Make(3);
  const std::string today = Key("today"), yesterday = Key("yesterday"), need = Key("need");
  const std::vector<std::string> ids{"11", "12", "11"};
  auto added = c->SAdd(today, ids);
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  // "11" is given twice, and SADD counts only members that are new to the set: 2, not 3.
  EXPECT_EQ(*added, 2);
  ASSERT_TRUE(c->SAdd(yesterday, std::vector<std::string>{"5"}).has_value());
  const std::vector<std::string> keys{today, yesterday};
  // The union of {11, 12} and {5} has 3 members.
  EXPECT_EQ(*c->SUnionStore(need, keys), 3);
  EXPECT_TRUE(*c->Expire(need, seconds(172800)));
  // EXPIRE on a key that does not exist is not an error; it answers false.
  EXPECT_FALSE(*c->Expire(Key("absent"), seconds(10)));
  EXPECT_EQ(*c->HSet(Key("hash"), "1700000000", "{\"11\":5}"), 1);
  EXPECT_EQ(*c->ZAdd(Key("zset"), 1700000000, "5"), 1);
  EXPECT_EQ(*c->ZAdd(Key("zset"), 100, "6"), 1);
  // Of the scores 1700000000 and 100, only the second lies in 0 to 1000, so member "6" goes and
  // "5" stays.
  EXPECT_EQ(*c->ZRemRangeByScore(Key("zset"), "0", "1000"), 1);

  auto ttl = c->Do({"TTL", need});
  // Set to 172800 seconds, two days, a moment ago; the lower bound leaves 800 seconds for a slow
  // run.
  EXPECT_GT(ttl->integer, 172000);
  auto hv = c->Do({"HGET", Key("hash"), "1700000000"});
  EXPECT_EQ(hv->str, "{\"11\":5}");
  auto z = c->Do({"ZRANGE", Key("zset"), "0", "-1", "WITHSCORES"});
  // WITHSCORES lists each member followed by its score, so one member makes two elements.
  ASSERT_EQ(z->elements.size(), 2u);
  EXPECT_EQ(z->elements[0].str, "5");
  EXPECT_EQ(z->elements[1].str, "1700000000");
  // Database 3, not 0.
  EXPECT_EQ(Make(0)->Do({"EXISTS", need})->integer, 0);
  // Shows that the key does exist in database 3, so the 0 above is not due to a missing key.
  EXPECT_EQ(c->Do({"EXISTS", need})->integer, 1);
  // A server error is an error with the server's text.
  auto wrong = c->Do({"HSET", today, "f", "v"});
  // `today` holds a set, so a hash command on it is refused.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Text().find("WRONGTYPE"), std::string::npos);
  (void)c->Do({"DEL", today, yesterday, need, Key("hash"), Key("zset")});
}

TEST_F(RedisTest, ACommandSlowerThanTheReadTimeOutFailsWithATimeOut) {
  // One connection and a read timeout of one second, well below the 10 seconds that BLPOP waits on
  // an empty key.
  auto c = Make(0, 1, 1);
  auto r = c->Do({"BLPOP", Key("never"), "10"});  // the server answers after 10 s
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
  // The timed-out connection is dropped, not reused with a late reply pending.
  EXPECT_EQ(c->OpenConnections(), 0);
  // With a pool of one, this works only if dropping the connection also gave back its place in the
  // pool.
  auto pong = c->Do({"PING"});
  ASSERT_TRUE(pong.has_value()) << pong.error().Text();
  EXPECT_EQ(pong->str, "PONG");
}

TEST_F(RedisTest, ConnectionClosedByTheServerIsReplaced) {
  // A pool of one makes the later command depend on the connection that is about to be killed.
  auto c = Make(0, 1, 2);
  auto id = c->Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.has_value());
  auto killed = Make(0)->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(killed.has_value()) << killed.error().Text();
  // Waits until the server no longer lists the connection, so the next command meets one that is
  // really closed. A failed lookup counts as not yet.
  ASSERT_TRUE(testsupport::Await([&] {
    auto list = Make(0)->Do({"CLIENT", "LIST", "ID", std::to_string(id->integer)});
    return list && list->str.empty();
  }));
  auto again = c->Do({"CLIENT", "ID"});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Redis does not reuse client ids, so a different id proves a new connection.
  EXPECT_NE(again->integer, id->integer);
}

// Send returns once the command is written; the connection reads the reply before its next
// command, so every command still gets its own reply, and a failed one is logged by its name.
TEST_F(RedisTest, SentCommandsAreAnsweredBeforeTheConnectionsNextCommand) {
  const auto log_dir =
      std::filesystem::temp_directory_path() / text::Sprintf("store-redis-send-%d", ::getpid());
  std::filesystem::create_directories(log_dir);
  logs::Init(log_dir.string(), "redis", logs::kInfo, true);
  auto c = Make(0, 1, 2);  // one connection: each command below follows the sent ones on it
  const std::string key = Key("sent");
  const std::string set[] = {"SET", key, "text"};
  const std::string incr[] = {"INCR", key};
  // No error comes back from either Send, although INCR on "text" must fail: that failure arrives
  // with the reply, which is read later.
  EXPECT_FALSE(c->Send(set, "keeping the text"));
  EXPECT_FALSE(c->Send(incr, "counting on the text"));
  auto got = c->Do({"GET", key});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Two replies are still owed when GET is sent. If they were not read first, GET would receive
  // the "OK" meant for SET.
  EXPECT_EQ(got->str, "text");
  EXPECT_EQ(c->OpenConnections(), 1);

  // Cut by the server while a reply is owed: the next command runs on a new connection.
  auto id = c->Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(c->Send(set, "keeping the text again"));
  auto killed = Make(0)->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(killed.has_value()) << killed.error().Text();
  auto again = c->Do({"CLIENT", "ID"});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_NE(again->integer, id->integer);

  // Log lines are queued, so they must be written out before the files are read.
  logs::FlushForTest();
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(log_dir))
    log += testsupport::ReadFile(f.path());
  EXPECT_NE(log.find("redis: counting on the text: ERR value is not an integer"), std::string::npos)
      << log;
  // The SET succeeded, so it leaves no line. The colon keeps this from matching the second SET,
  // whose name goes on with "again".
  EXPECT_EQ(log.find("redis: keeping the text:"), std::string::npos) << log;
  // The log is set up anew before its directory is removed.
  logs::Init("", "", logs::kInfo, false);
  std::filesystem::remove_all(log_dir);
  (void)c->Do({"DEL", key});
}

TEST_F(RedisTest, PoolNeverOpensMoreThanItsSize) {
  // Eight threads compete for two connections, so most have to wait for one to be free.
  auto c = Make(0, 2, 2);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        // The counter is atomic because the threads share it, and it is read only after they have
        // been joined.
        if (!c->Do({"INCR", Key("counter")})) ++failures;
        if (c->OpenConnections() > 2) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 8 threads times 50 increments is 400, so no command was lost or sent twice.
  EXPECT_EQ(c->Do({"GET", Key("counter")})->str, "400");
  (void)c->Do({"DEL", Key("counter")});
}

}  // namespace
