// Club dissolution under process faults, through the HTTP API of the real executable: the
// service killed between the card return and the commit and dissolving again; an answer that
// comes after the prop client gave up, and one whose request id matches nothing; a stop with
// shutdown_grace 1 while a dissolution waits for its card return; Redis dead when the journal
// entry must be written. Each checks the cards the prop server returned (every club has a
// manager of its own, so the manager's balance counts the club's returns), the rows left and
// the events on the topic.
//
// The service runs against a scratch database on the test servers (scripts/stack.sh), a
// redis-server of the test's own, the prop server, user/account and Kafka simulators and the
// configuration simulator, all on 127.0.0.1; every process is a Child, killed when it goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "form/form.h"
#include "support/child.h"
#include "support/config_server.h"
#include "support/database.h"
#include "support/env.h"
#include "support/http_client.h"
#include "tools/md5.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kSignKey = "00112233445566778899aabbccddeeff";
constexpr const char* kDissolved = "解散成功";
constexpr const char* kNotReturned = "退卡失败请稍后重试";
constexpr const char* kUnconfirmed = "上次退卡结果未确认，请核实房卡是否到账并结算后再解散";
constexpr int64_t kCards = 30;
// The prop client's request time-out, in seconds.
constexpr int kPropTimeout = 2;

uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string Signed(const std::string& fields) {
  form::Values v;
  EXPECT_FALSE(form::ParseQuery(fields, v)) << fields;
  return fields + "&sign=" + tools::Md5(tools::SignedForm(v), kSignKey);
}

// The service and its peers; each test makes its own.
class Stack {
 public:
  Stack() : db_("dissolve_faults") {
    dir_ = config_.Scratch();
    redis_port_ = FreePort();
    StartRedis();
    std::ofstream(dir_ / "players.json") << R"({"users": {}})";
    vesk_port_ = FreePort();
    vesk_ = Start(
        "vesk-sim",
        {VESK_SIM_BIN, "--port", std::to_string(vesk_port_), "--appid", "club-admin", "--script",
         (dir_ / "players.json").string(), "--record", (dir_ / "calls.jsonl").string()},
        {"VESK_SIM_AUTHKEY=faults-vesk-key"});
    prop_control_ = FreePort();
    prop_ = Start("prop-sim", {PROP_SIM_BIN, "--control", std::to_string(prop_control_)});
    prop_port_ = static_cast<uint16_t>(std::stoi(Word(prop_->ReadLine(), 1)));
    kafka_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {KAFKA_SIM_BIN, "--brokers", "1", "--topic", "opcard:1", "--control"},
        .stderr_file = dir_ / "kafka-sim.err",
        .stdin_pipe = true});
    brokers_ = kafka_->ReadLine();
    EXPECT_FALSE(brokers_.empty()) << testsupport::ReadFile(dir_ / "kafka-sim.err");
    port_ = FreePort();
    ops_port_ = FreePort();
    config_.Write(
        "club-admin", "default", "club.yaml",
        text::Sprintf(
            "port: %d\nrun_mode: release\nsign_key: %s\nfreecard: false\nshutdown_grace: 1\n"
            "ops_port: %d\nlog: {level: 3, savefile: false}\n"
            "mysql: {host: '%s', database: '%s', username: '%s', password: '%s', max_idle: 4, "
            "max_conncetion: 16}\n"
            "redis: {addr: '127.0.0.1:%d', password: '', db: 0, pool_size: 4, pool_timeout: 2}\n"
            "propServer: {addr: 127.0.0.1, port: %d, timeout: %d}\n"
            "brand: {id: 1, tag: t, domain: t.test, name: t, userfrom: 1}\n"
            "kafka: {brokers: ['%s'], topic_opcard: opcard}\n"
            "alilog: {endpoint: ''}\n"
            "vesk: {ip: 127.0.0.1, port: %d, max_pool_size: 2, app_id: club-admin, auth_key: "
            "faults-vesk-key}\n",
            port_, kSignKey, ops_port_, testsupport::Env("CLUB_MYSQL_ADDR"), db_.name(),
            testsupport::Env("CLUB_MYSQL_USER"), testsupport::Env("CLUB_MYSQL_PASSWORD"),
            redis_port_, prop_port_, kPropTimeout, brokers_, vesk_port_));
    StartService();
  }

  void StartService() {
    ++starts_;
    service_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {CLUB_ADMIN_BIN},
        .env = std::vector<std::string>{"agollo_appid=club-admin", "agollo_ip=" + config_.Addr(),
                                        "agollo_namespaces=club.yaml", "agollo_onenamespacemode=1",
                                        "agollo_tagname=yaml", "PATH=/usr/bin:/bin"},
        .stdout_file = dir_ / text::Sprintf("service.%d.out", starts_),
        .stderr_file = dir_ / text::Sprintf("service.%d.err", starts_)});
    // Serving, and connected to the prop server.
    EXPECT_TRUE(testsupport::Await([&] {
      auto r = Get("/readyz");
      return r && r->status == 200;
    })) << Log();
  }
  testsupport::Child& service() { return *service_; }

  void StartRedis() {
    redis_ =
        Start("redis", {"redis-server", "--port", std::to_string(redis_port_), "--bind",
                        "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir_.string()});
    EXPECT_TRUE(testsupport::Await([&] { return Redis("PING") == "PONG"; })) << "redis-server";
  }
  void KillRedis() { redis_.reset(); }
  // One command through redis-cli; its answer, trimmed.
  std::string Redis(const std::string& command) const {
    return Shell(text::Sprintf("redis-cli -p %d %s 2>/dev/null", redis_port_, command));
  }

  // A command to the prop simulator's control port; its one-line answer ("ok", a number...).
  std::string Prop(const std::string& command) const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), prop_control_}, ec);
    if (ec) return "";
    boost::asio::write(s, boost::asio::buffer(command + "\n"), ec);
    boost::asio::streambuf buf;
    boost::asio::read_until(s, buf, '\n', ec);
    std::string line;
    std::getline(std::istream(&buf) >> std::ws, line);
    return line;
  }
  // The room cards the prop server gave `manager`.
  int64_t Returned(uint32_t manager) const {
    return std::stoll("0" + Prop(text::Sprintf("balance %d 258", manager)));
  }

  void StopKafka() { kafka_->Signal(SIGSTOP); }
  void ContinueKafka() { kafka_->Signal(SIGCONT); }
  // The events of `club` on the topic.
  int Events(int64_t club) {
    int n = 0;
    if (!kafka_->WriteStdin("read opcard\n")) return -1;
    // Values are quoted, their double quotes escaped.
    const std::string mark = text::Sprintf(R"({\"club_friends_id\":\"%d\",)", club);
    for (std::string line = kafka_->ReadLine(); !line.empty(); line = kafka_->ReadLine()) {
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) break;
      n += line.find(mark) != std::string::npos;
    }
    return n;
  }

  // A club managed by `manager` with kCards room cards and one member; its number.
  int64_t Club(uint32_t manager) {
    auto r = db_.pool()->Exec(
        "INSERT INTO club_friends (manage_game_user_id, name, card_number) VALUES (?, 'c', ?)",
        manager, kCards);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    const int64_t club = r.has_value() ? r->last_insert_id : 0;
    EXPECT_TRUE(db_.pool()
                    ->Exec("INSERT INTO club_member_friends (club_friends_id, game_user_id) "
                           "VALUES (?, ?)",
                           club, manager)
                    .has_value());
    return club;
  }
  // "club rows/member rows".
  std::string Rows(int64_t club) {
    int64_t clubs = -1, members = -1;
    EXPECT_FALSE(
        db_.pool()->QueryRow("SELECT COUNT(*) FROM club_friends WHERE id = ?", club).Scan(&clubs));
    EXPECT_FALSE(
        db_.pool()
            ->QueryRow("SELECT COUNT(*) FROM club_member_friends WHERE club_friends_id = ?", club)
            .Scan(&members));
    return text::Sprintf("%d/%d", clubs, members);
  }

  // The "msg" of a signed POST, or "<no answer>".
  std::string Post(const std::string& path, const std::string& fields) const {
    try {
      testsupport::Client c(port_);
      auto r = c.Do("POST", "/v1/admin/" + path, Signed(fields));
      if (!r) return "<no answer>";
      return nlohmann::json::parse(r->body).value("msg", r->body);
    } catch (const std::exception&) {
      return "<no answer>";
    }
  }
  std::string Dissolve(int64_t club) const {
    return Post("dissolveClub", text::Sprintf("clubid=%d", club));
  }
  std::optional<testsupport::Response> Get(const std::string& path) const {
    try {
      testsupport::Client c(ops_port_);
      return c.Do("GET", path);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Whether the user/account service has received the disband command of `club`.
  bool Commanded(int64_t club) const {
    return testsupport::ReadFile(dir_ / "calls.jsonl")
               .find(text::Sprintf(R"(family -disband %d\")", club)) != std::string::npos;
  }
  // Every service run's standard output (the service log) and error.
  std::string Log() const {
    std::string out;
    for (int i = 1; i <= starts_; ++i) {
      out += testsupport::ReadFile(dir_ / text::Sprintf("service.%d.out", i));
      out += testsupport::ReadFile(dir_ / text::Sprintf("service.%d.err", i));
    }
    return out;
  }
  bool LogHas(const std::string& what) const {
    return testsupport::Await([&] { return Log().find(what) != std::string::npos; }, 10s);
  }

 private:
  static std::string Word(const std::string& line, size_t n) {
    std::istringstream in(line);
    std::string w;
    for (size_t i = 0; i <= n; ++i) in >> w;
    return w;
  }
  static std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::unique_ptr<testsupport::Child> Start(const std::string& name, std::vector<std::string> argv,
                                            std::vector<std::string> env = {}) {
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    auto child = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = std::move(argv),
        .env = std::move(env),
        .stdout_file = name == "prop-sim" ? std::filesystem::path() : dir_ / (name + ".out"),
        .stderr_file = dir_ / (name + ".err")});
    EXPECT_TRUE(child->ok()) << child->error();
    return child;
  }

  testsupport::ConfigServer config_;
  testsupport::ScratchDatabase db_;
  std::filesystem::path dir_;
  uint16_t redis_port_ = 0, vesk_port_ = 0, prop_port_ = 0, prop_control_ = 0, port_ = 0,
           ops_port_ = 0;
  std::string brokers_;
  int starts_ = 0;
  std::unique_ptr<testsupport::Child> redis_, vesk_, prop_, kafka_, service_;
};

// SIGKILL once the cards are back and the journal says so, while the event waits for a stopped
// broker (before the commit): the club stays, and dissolving it again completes it with no
// second return and no second event.
TEST(DissolveFaults, KilledBetweenTheReturnAndTheCommit) {
  Stack s;
  const int64_t club = s.Club(3001);
  s.StopKafka();
  std::jthread first([&] { (void)s.Dissolve(club); });
  const std::string key = text::Sprintf("club-admin:dissolve:%d", club);
  ASSERT_TRUE(testsupport::Await([&] { return s.Returned(3001) == kCards; })) << s.Log();
  EXPECT_TRUE(testsupport::Await(
      [&] {
        return s.Redis("HGET " + key + " state") == "returned" &&
               s.Redis("HGET " + key + " event") == "1";
      },
      5s))
      << "the journal records the return before the event is sent";
  s.service().Signal(SIGKILL);
  (void)s.service().Wait(10s);
  first.join();
  s.ContinueKafka();
  EXPECT_EQ(s.Rows(club), "1/1");
  EXPECT_EQ(s.Returned(3001), kCards);

  s.StartService();
  EXPECT_EQ(s.Dissolve(club), kDissolved);
  EXPECT_EQ(s.Rows(club), "0/0");
  EXPECT_EQ(s.Returned(3001), kCards);
  // The first attempt's event reaches the broker or dies with the process; none is sent twice.
  EXPECT_LE(s.Events(club), 1);
  EXPECT_THAT(s.Log(), HasSubstr(text::Sprintf("DissClubFriendsTx: completing club:%d without a "
                                               "second return",
                                               club)));
  EXPECT_EQ(s.Redis("EXISTS " + key), "0");
}

// An answer after the time-out reaches the journal, so the retry completes without a second
// return. An answer whose id matches nothing leaves the return unconfirmed: the retry stops,
// is counted, and an operator's settlement lets the next one complete.
TEST(DissolveFaults, LateAndUnmatchedAnswers) {
  Stack s;
  const int64_t late = s.Club(3002);
  ASSERT_EQ(s.Prop(text::Sprintf("delay %d", kPropTimeout * 1000 + 1000)), "ok");
  EXPECT_EQ(s.Dissolve(late), kNotReturned);
  EXPECT_TRUE(s.LogHas(text::Sprintf(
      "late answer of the card return, club:%d manager:3002 cards:30 request:", late)))
      << s.Log();
  ASSERT_EQ(s.Prop("delay 0"), "ok");
  EXPECT_EQ(s.Dissolve(late), kDissolved);
  EXPECT_EQ(s.Rows(late), "0/0");
  EXPECT_EQ(s.Returned(3002), kCards);
  EXPECT_EQ(s.Events(late), 1);

  const int64_t unmatched = s.Club(3003);
  ASSERT_EQ(s.Prop("wrongid 1"), "ok");
  EXPECT_EQ(s.Dissolve(unmatched), kNotReturned);
  ASSERT_EQ(s.Prop("wrongid 0"), "ok");
  EXPECT_TRUE(s.LogHas("prop answer for no request in flight")) << s.Log();
  EXPECT_EQ(s.Dissolve(unmatched), kUnconfirmed);
  auto metrics = s.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body, HasSubstr("club_dissolve_unconfirmed_total 1\n"));
  EXPECT_EQ(s.Rows(unmatched), "1/1");
  EXPECT_EQ(s.Returned(3003), kCards);  // the server did act on it
  EXPECT_EQ(s.Post("settleDissolve", text::Sprintf("clubid=%d&outcome=returned", unmatched)),
            "操作成功");
  EXPECT_EQ(s.Dissolve(unmatched), kDissolved);
  EXPECT_EQ(s.Rows(unmatched), "0/0");
  EXPECT_EQ(s.Returned(3003), kCards);
  EXPECT_EQ(s.Events(unmatched), 1);
}

// SIGTERM with shutdown_grace 1 while one dissolution waits 1.5 s for its card return and
// another is still in its wait before the transaction: the first commits before the process
// ends, the second returns nothing.
TEST(DissolveFaults, AStopWaitsForADissolutionPastItsReturn) {
  Stack s;
  const int64_t past = s.Club(3004);
  const int64_t before = s.Club(3005);
  ASSERT_EQ(s.Prop("delay 1500"), "ok");
  std::string answers[2];
  std::jthread a([&] { answers[0] = s.Dissolve(past); });
  ASSERT_TRUE(testsupport::Await([&] { return s.Returned(3004) == kCards; })) << s.Log();
  std::jthread b([&] { answers[1] = s.Dissolve(before); });
  ASSERT_TRUE(testsupport::Await([&] { return s.Commanded(before); })) << s.Log();
  s.service().Signal(SIGTERM);
  const int status = s.service().Wait(30s);
  a.join();
  b.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(s.Rows(past), "0/0") << s.Log();
  EXPECT_EQ(s.Returned(3004), kCards);
  EXPECT_EQ(s.Events(past), 1);
  EXPECT_EQ(s.Rows(before), "1/1");
  EXPECT_EQ(s.Returned(3005), 0);
  EXPECT_THAT(answers[1], ::testing::AnyOf("服务正在停止，请稍后重试", "<no answer>"));
  EXPECT_THAT(s.Log(),
              HasSubstr(text::Sprintf("stop: waiting for the dissolutions of clubs [%d]", past)));
}

// Redis dead when the entry must be written: the dissolution stops before the prop request.
TEST(DissolveFaults, DeadRedisReturnsNothing) {
  Stack s;
  const int64_t club = s.Club(3006);
  s.KillRedis();
  EXPECT_EQ(s.Dissolve(club), "退卡记录写入失败，未退卡，请稍后重试");
  EXPECT_EQ(s.Rows(club), "1/1");
  EXPECT_EQ(s.Returned(3006), 0);
  EXPECT_EQ(s.Events(club), 0);
  EXPECT_THAT(s.Log(), HasSubstr(text::Sprintf("nothing returned, club:%d err:", club)));
  // Back on its port: the next dissolution goes through.
  s.StartRedis();
  EXPECT_EQ(s.Dissolve(club), kDissolved);
  EXPECT_EQ(s.Returned(3006), kCards);
}

}  // namespace
