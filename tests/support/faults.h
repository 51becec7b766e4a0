// The fault suite's stack and load: the service executable with its peers and databases on
// loopback ports of a scratch directory (Stack: start, stop, freeze, kill and start each peer
// again), and a steady signed load over the routes each fault affects (Load: rate, mix, the
// answers and how long each took). Used by tests/faults; the paths of the executables come from
// that target's definitions (CLUB_ADMIN_BIN and the others).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "form/form.h"
#include "store/db/db.h"
#include "support/child.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/net.h"
#include "tools/md5.h"

namespace faults {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The short form that CI runs: how long a peer stays down, and the steady load around it.
constexpr milliseconds kDown{2000};
constexpr milliseconds kBefore{1000};
constexpr milliseconds kAfter{1500};
constexpr int kWorkers = 12;
constexpr int kRatePerSecond = 30;
// A request made once a peer is back is answered within this (a dissolution waits 1 s on its
// own); every request at all within kStuckBound (a dissolution may wait for a stopped Kafka
// broker up to the producer's 10 s message time-out plus its 3 s slack).
constexpr milliseconds kAnswerBound{5000};
constexpr milliseconds kStuckBound{16000};
// The prop client tries to reconnect every 5 s (its default retry interval); the configuration
// client polls every 2 s and the simulator holds a poll 1 s.
constexpr milliseconds kPropReconnect{5000 + 1500};
constexpr milliseconds kConfigChange{2000 + 1000 + 2000};

constexpr const char* kSignKey = "faults-sign-key-0123456789abcdef";
constexpr const char* kVeskKey = "faults-vesk-key";
constexpr const char* kRedisPassword = "faults-redis-pass";

// Clubs of the load: 100..119 take region changes and card commands; 10000.. are closed or
// dissolved, one each, in order (each holds 5 room cards for its manager, player 1001).
constexpr int kFirstSpareClub = 10000;
constexpr int kSpareClubs = 3000;

enum class Route { kSettings, kClosure, kCards, kUser, kDissolve };
constexpr Route kRoutes[] = {Route::kSettings, Route::kClosure, Route::kCards, Route::kUser,
                             Route::kDissolve};
// The mix, one cycle of ten requests.
constexpr Route kMix[] = {Route::kSettings, Route::kUser,    Route::kCards, Route::kSettings,
                          Route::kClosure,  Route::kUser,    Route::kCards, Route::kSettings,
                          Route::kUser,     Route::kDissolve};

inline const char* RouteName(Route r) {
  switch (r) {
    case Route::kSettings:
      return "setRegion";
    case Route::kClosure:
      return "closureClub";
    case Route::kCards:
      return "opCard";
    case Route::kUser:
      return "userInfo";
    case Route::kDissolve:
      return "dissolveClub";
  }
  return "?";
}

// True while the process has not ended (it is not reaped, so its Child still owns it).
inline bool Running(pid_t pid) {
  siginfo_t info{};
  return pid > 0 &&
         ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline std::string Signed(const std::string& fields) {
  form::Values v;
  EXPECT_FALSE(form::ParseQuery(fields, v)) << fields;
  return fields + "&sign=" + tools::Md5(tools::SignedForm(v), kSignKey);
}

// One request of the load or a probe, as it went.
struct Call {
  Route route{};
  Clock::time_point start{}, end{};
  bool done = false;
  bool ok = false;
  bool probe = false;
  std::string what;  // why it failed
  std::string cors;  // its Access-Control-Allow-Origin header
};

// Every peer of the service and the service itself, on free loopback ports.
class Stack {
 public:
  Stack() {
    dir_ = fs::temp_directory_path() / text::Sprintf("faults-%d", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config" / "club-admin" / "default");
    redis_port_ = testsupport::FreePort();
    vesk_port_ = testsupport::FreePort();
    prop_port_ = testsupport::FreePort();
    config_port_ = testsupport::FreePort();
    port_ = testsupport::FreePort();
    LoadDatabase();
    StartRedis();
    std::ofstream(dir_ / "players.json")
        << R"({"users": {"1001": {"id": 1001, "nick": "faults", "appid": 10, "city": 3301}}})";
    StartVesk();
    StartProp();
    StartKafka();
    WriteConfig(/*cross=*/true, /*redis_pool=*/10);
    StartConfigServer();
    StartService();
  }
  ~Stack() {
    service_.reset();
    // CLUB_FAULTS_KEEP keeps the logs of the service and of every peer for a look afterwards.
    if (std::getenv("CLUB_FAULTS_KEEP") == nullptr) fs::remove_all(dir_);
  }

  uint16_t port() const { return port_; }
  const fs::path& dir() const { return dir_; }
  pid_t service_pid() const { return service_ ? service_->pid() : -1; }
  testsupport::PrivateMariaDB& mariadb() { return mariadb_; }

  // What the service wrote on both streams so far.
  std::string ServiceOutput() const {
    return testsupport::ReadFile(dir_ / "service.out") +
           testsupport::ReadFile(dir_ / "service.err");
  }

  void StartRedis() {
    redis_ = Start("redis", {"redis-server", "--port", std::to_string(redis_port_), "--bind",
                             "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                             dir_.string(), "--requirepass", kRedisPassword});
    ASSERT_TRUE(testsupport::Await([&] { return testsupport::Accepts(redis_port_); }, seconds(10)))
        << "Redis";
  }
  void KillRedis() { redis_.reset(); }

  void StartVesk() {
    vesk_ = Start("vesk-sim",
                  {VESK_SIM_BIN, "--port", std::to_string(vesk_port_), "--appid", "club-admin",
                   "--script", (dir_ / "players.json").string()},
                  {std::string("VESK_SIM_AUTHKEY=") + kVeskKey});
    ASSERT_TRUE(testsupport::Await([&] { return testsupport::Accepts(vesk_port_); }, seconds(10)))
        << "vesk-sim";
  }
  void KillVesk() { vesk_.reset(); }

  void StartProp() {
    prop_ = Start("prop-sim", {PROP_SIM_BIN, "--port", std::to_string(prop_port_), "--no-record"});
    ASSERT_TRUE(testsupport::Await([&] { return testsupport::Accepts(prop_port_); }, seconds(10)))
        << "prop-sim";
  }
  void KillProp() { prop_.reset(); }

  void StartConfigServer() {
    config_ = Start("config-server", {CONFIG_SERVER_BIN, "--dir", (dir_ / "config").string(),
                                      "--port", std::to_string(config_port_), "--hold", "1"});
    ASSERT_TRUE(testsupport::Await([&] { return testsupport::Accepts(config_port_); }, seconds(10)))
        << "config-server";
  }
  void KillConfigServer() { config_.reset(); }

  void StopKafka() { kafka_->Signal(SIGSTOP); }
  void ContinueKafka() { kafka_->Signal(SIGCONT); }
  // A command to the mock cluster; its answer's lines, the last one "OK ..." or "ERR ...".
  std::string Kafka(const std::string& command) {
    std::string out;
    if (!kafka_->WriteStdin(command + "\n")) return out;
    for (;;) {
      const std::string line = kafka_->ReadLine(seconds(10));
      out += line + "\n";
      if (line.empty() || line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) break;
    }
    return out;
  }
  // Every message on the card-movement topic, one "MSG ..." line each.
  std::string KafkaMessages() { return Kafka("read opcard"); }

  // The configuration the service is served; `cross` and the Redis pool size are the two
  // settings the configuration faults change.
  void WriteConfig(bool cross, int redis_pool) {
    const std::string mysql = text::Sprintf(
        "  host: 127.0.0.1:%d\n  database: club\n  username: club\n"
        "  password: private-pass\n",
        mariadb_.Options().port);
    const std::string yaml = text::Sprintf(
        "port: %d\nrun_mode: release\nfreecard: false\ncross: %s\nsign_key: %s\n"
        "dict_host: 127.0.0.1:1\n"
        "log: {dir: %s, file: club-admin, level: 2, savefile: false}\n"
        "mysql:\n%s  max_idle: 5\n  max_conncetion: 20\n"
        "mysql_zhanji:\n%s  max_idle: 1\n  max_conncetion: 2\n"
        "redis: {addr: '127.0.0.1:%d', password: %s, db: 0, pool_size: %d, pool_timeout: 3}\n"
        "propServer: {addr: 127.0.0.1, port: %d, timeout: 5}\n"
        "brand: {id: 1, tag: faults, domain: faults.test, name: faults, userfrom: 1}\n"
        "kafka: {brokers: [%s], topic_opcard: opcard}\n"
        "alilog: {endpoint: '', accessKeyId: '', accessKeySecret: '', project: p, topic: t}\n"
        "vesk: {ip: 127.0.0.1, port: %d, max_pool_size: 4, app_id: club-admin, auth_key: %s}\n",
        port_, cross ? "true" : "false", kSignKey, (dir_ / "log").string(), mysql, mysql,
        redis_port_, kRedisPassword, redis_pool, prop_port_, kafka_brokers_, vesk_port_, kVeskKey);
    // Written whole and renamed: the simulator never reads half a file.
    const fs::path file = dir_ / "config" / "club-admin" / "default" / "club.yaml";
    std::ofstream(dir_ / "club.yaml.new") << yaml;
    fs::rename(dir_ / "club.yaml.new", file);
  }

 private:
  std::unique_ptr<testsupport::Child> Start(const std::string& name, std::vector<std::string> argv,
                                            std::vector<std::string> env = {}) {
    const int n = ++starts_;
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    auto child = std::make_unique<testsupport::Child>(
        testsupport::ChildOptions{.argv = std::move(argv),
                                  .env = std::move(env),
                                  .stdout_file = dir_ / text::Sprintf("%s.%d.out", name, n),
                                  .stderr_file = dir_ / text::Sprintf("%s.%d.err", name, n)});
    EXPECT_TRUE(child->ok()) << child->error();
    return child;
  }

  void LoadDatabase() {
    auto pool = db::Pool::Open(mariadb_.Options());
    ASSERT_FALSE(static_cast<bool>(pool->Ping())) << "the private MariaDB server does not answer";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(SCHEMA_DIR)) {
      if (e.path().extension() == ".sql") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      for (const auto& stmt : testsupport::SchemaStatements(f)) {
        auto r = pool->Exec(stmt);
        ASSERT_TRUE(r.has_value()) << f << ": " << r.error().Text();
      }
    }
    std::string rows;
    for (int id = 100; id < 120; ++id)
      rows += text::Sprintf("(%d, 1001, 'c%d', 5, '3301', 0),", id, id);
    for (int id = kFirstSpareClub; id < kFirstSpareClub + kSpareClubs; ++id) {
      rows += text::Sprintf("(%d, 1001, 'c%d', 5, '3301', 0),", id, id);
    }
    rows.pop_back();
    auto r = pool->Exec(
        "INSERT INTO club_friends (id, manage_game_user_id, name, card_number, region, `union`) "
        "VALUES " +
        rows);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    pool->Close();
  }

  void StartKafka() {
    kafka_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {KAFKA_SIM_BIN, "--brokers", "1", "--topic", "opcard:1", "--control"},
        .stderr_file = dir_ / "kafka-sim.err",
        .stdin_pipe = true});
    ASSERT_TRUE(kafka_->ok()) << kafka_->error();
    const std::string bootstrap = kafka_->ReadLine(seconds(10));
    ASSERT_FALSE(bootstrap.empty()) << testsupport::ReadFile(dir_ / "kafka-sim.err");
    kafka_brokers_ = "'" + bootstrap + "'";
  }

  void StartService() {
    service_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {CLUB_ADMIN_BIN},
        .env = std::vector<std::string>{"agollo_appid=club-admin",
                                        text::Sprintf("agollo_ip=127.0.0.1:%d", config_port_),
                                        "agollo_namespaces=club.yaml", "agollo_onenamespacemode=1",
                                        "agollo_tagname=yaml", "PATH=/usr/bin:/bin"},
        .dir = dir_,
        .stdout_file = dir_ / "service.out",
        .stderr_file = dir_ / "service.err"});
    ASSERT_TRUE(service_->ok()) << service_->error();
    ASSERT_TRUE(testsupport::Await(
        [&] { return testsupport::Accepts(port_) || !Running(service_->pid()); }, seconds(30)));
    ASSERT_TRUE(Running(service_->pid())) << ServiceOutput();
  }

  fs::path dir_;
  testsupport::PrivateMariaDB mariadb_;
  uint16_t redis_port_ = 0, vesk_port_ = 0, prop_port_ = 0, config_port_ = 0, port_ = 0;
  std::string kafka_brokers_;
  int starts_ = 0;
  std::unique_ptr<testsupport::Child> redis_, vesk_, prop_, kafka_, config_, service_;
};

// The steady load: kWorkers threads sharing kRatePerSecond requests a second, in the order of
// kMix, each request on a connection of its own.
class Load {
 public:
  explicit Load(uint16_t port) : port_(port) {}
  ~Load() { Stop(); }

  void Begin() {
    next_slot_ = Clock::now();
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
  }
  void Stop() {
    stop_ = true;
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  // Sends one request of `route` from the calling thread and records it as a probe.
  Call Probe(Route route) {
    const size_t i = Record(route, /*probe=*/true);
    Send(i);
    std::lock_guard lk(mu_);
    return calls_[i];
  }

  // The calls that started in [from, to).
  std::vector<Call> Calls(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lk(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.start >= from && c.start < to) out.push_back(c);
    }
    return out;
  }

  // Waits until every call that started before `before` has its answer, up to `limit`.
  bool Settled(Clock::time_point before, milliseconds limit) const {
    return testsupport::Await(
        [&] {
          std::lock_guard lk(mu_);
          return std::all_of(calls_.begin(), calls_.end(),
                             [&](const Call& c) { return c.done || c.start >= before; });
        },
        limit);
  }

 private:
  size_t Record(Route route, bool probe) {
    std::lock_guard lk(mu_);
    Call c;
    c.route = route;
    c.probe = probe;
    c.start = Clock::now();
    calls_.push_back(c);
    return calls_.size() - 1;
  }

  std::string Fields(Route route) {
    const int n = ++counter_;
    switch (route) {
      case Route::kSettings:
        // A new region each time: an update that changes nothing counts no row and fails.
        return text::Sprintf("clubid=%d&region=%d", 100 + n % 20, 100000 + n);
      case Route::kClosure:
        return text::Sprintf("clubid=%d&ban_promoter=7&ban_msg=faults&ban_reason=load",
                             kFirstSpareClub + spare_++);
      case Route::kCards:
        return text::Sprintf("clubid=%d&opuser=7&num=3&type=1", 100 + n % 20);
      case Route::kUser:
        return "userid=1001";
      case Route::kDissolve:
        return text::Sprintf("clubid=%d&union=0", kFirstSpareClub + spare_++);
    }
    return "";
  }

  void Send(size_t i) {
    Route route;
    {
      std::lock_guard lk(mu_);
      route = calls_[i].route;
    }
    auto [r, what] = Post(std::string("/v1/admin/") + RouteName(route), Signed(Fields(route)));
    bool ok = false;
    if (r && r->status != 200) what = text::Sprintf("HTTP status %d", r->status);
    if (r && r->status == 200) {
      const auto doc = nlohmann::json::parse(r->body, nullptr, false);
      if (doc.is_object() && doc["status"] == 0) {
        ok = true;
      } else {
        what = r->body.substr(0, 200);
      }
    }
    std::lock_guard lk(mu_);
    Call& c = calls_[i];
    c.end = Clock::now();
    c.done = true;
    c.ok = ok;
    c.what = what;
    if (r) c.cors = r->Header("Access-Control-Allow-Origin");
  }

  // One request on a connection of its own, opened close-on-exec: the servers this test starts
  // through a shell must not inherit it (they would hold it open after the test closes it).
  // The answer, or why there is none.
  std::pair<std::optional<testsupport::Response>, std::string> Post(const std::string& target,
                                                                    const std::string& body) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) return {std::nullopt, "socket: " + ec.message()};
    timeval tv{static_cast<time_t>(testsupport::kReadLimit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) return {std::nullopt, "connect: " + ec.message()};
    const std::string request = testsupport::Client::Request("POST", target, body);
    for (std::size_t sent = 0; sent < request.size();) {
      sent += socket.write_some(asio::buffer(request.data() + sent, request.size() - sent), ec);
      if (ec == asio::error::interrupted) continue;
      if (ec) return {std::nullopt, "send: " + ec.message()};
    }
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A signal this process receives (the shells of the MariaDB server end while requests are
    // in flight) interrupts a blocking read that has a time limit; it is read on.
    while (!parser.is_done()) {
      http::read_some(socket, buffer, parser, ec);
      if (ec == asio::error::interrupted) continue;
      if (ec) return {std::nullopt, "no answer: " + ec.message()};
    }
    testsupport::Response r;
    r.status = parser.get().result_int();
    for (const auto& f : parser.get()) {
      r.headers[std::string(f.name_string())] = std::string(f.value());
    }
    r.body = parser.get().body();
    return {std::move(r), ""};
  }

  void Work() {
    const auto period = std::chrono::duration_cast<Clock::duration>(seconds(1)) / kRatePerSecond;
    while (!stop_) {
      Clock::time_point slot;
      Route route;
      {
        std::lock_guard lk(mu_);
        // A worker that was held up does not make up for it in a burst.
        if (next_slot_ < Clock::now() - seconds(1)) next_slot_ = Clock::now();
        slot = next_slot_;
        next_slot_ += period;
        route = kMix[mix_++ % std::size(kMix)];
      }
      std::this_thread::sleep_until(slot);
      if (stop_) break;
      Send(Record(route, /*probe=*/false));
    }
  }

  const uint16_t port_;
  mutable std::mutex mu_;
  std::deque<Call> calls_;  // guarded by mu_
  Clock::time_point next_slot_;
  size_t mix_ = 0;
  std::atomic<int> counter_{0};
  std::atomic<int> spare_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// What one fault did, for the closing table.
}  // namespace faults
