// Three instances of the service behind HAProxy (ops/haproxy/club-admin.cfg.in) on one stack:
// a private MariaDB, Redis, the user/account service and prop server simulators, a mock Kafka
// cluster of three brokers and the configuration service, serving each instance its own copy
// of the document. A client sends a steady mix of signed requests through the balancer
// (setRegion, opCard and propx with an Idempotency-Key, userInfo, dissolveClub) while:
//   - every instance in turn is stopped (SIGTERM, its exit awaited), started again and awaited
//     until the balancer sees it ready: no request fails, none goes unanswered;
//   - one instance is killed (SIGKILL): only the requests in flight on it fail; the client
//     retries each keyed one with its key through the balancer until it is answered, and the
//     card changes the game side received (the user/account simulator's record of the opCard
//     commands) add up to those of the successful answers, each change applied once;
//   - one Kafka broker of the three refuses connections for a while: no request fails.
// The figures of each phase are printed at the end. Everything runs on 127.0.0.1, in a scratch
// directory of the test's own; tests/support/run_grouped.sh kills what a crash of this binary
// leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "form/form.h"
#include "store/db/db.h"
#include "support/child.h"
#include "support/database.h"
#include "support/env.h"
#include "support/http_client.h"
#include "support/net.h"
#include "tools/md5.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kInstances = 3;
constexpr int kWorkers = 12;
constexpr int kRatePerSecond = 40;
// A keyed request that failed is sent again with its key this long after, for at most
// kRetryFor from its first attempt (an instance that died holding the key's reservation keeps
// it for idempotency_lease seconds, 3 here).
constexpr milliseconds kRetryPause{200};
constexpr milliseconds kRetryFor{20000};
// The time an instance has to stop (shutdown_delay, the drain, the producers' flush) and to
// start and be seen ready by the balancer (two passed checks a second apart).
constexpr seconds kStopBound{30};
constexpr seconds kReadyBound{30};
constexpr milliseconds kBrokerDown{4000};
constexpr int kCardsPerChange = 3;

constexpr const char* kSignKey = "cluster-sign-key-0123456789abcdef";
constexpr const char* kVeskKey = "cluster-vesk-key";
constexpr const char* kRedisPassword = "cluster-redis-pass";

// Clubs 100..119 take region changes and card commands; 10000.. are dissolved, one each.
constexpr int kFirstSpareClub = 10000;
constexpr int kSpareClubs = 3000;

enum class Route { kSettings, kCards, kProp, kUser, kDissolve };
constexpr Route kRoutes[] = {Route::kSettings, Route::kCards, Route::kProp, Route::kUser,
                             Route::kDissolve};
constexpr Route kMix[] = {Route::kSettings, Route::kCards,   Route::kUser,     Route::kProp,
                          Route::kSettings, Route::kCards,   Route::kDissolve, Route::kUser,
                          Route::kProp,     Route::kSettings};

const char* RouteName(Route r) {
  switch (r) {
    case Route::kSettings:
      return "setRegion";
    case Route::kCards:
      return "opCard";
    case Route::kProp:
      return "propx";
    case Route::kUser:
      return "userInfo";
    case Route::kDissolve:
      return "dissolveClub";
  }
  return "?";
}

bool Keyed(Route r) { return r == Route::kCards || r == Route::kProp; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Signed(const std::string& fields) {
  form::Values v;
  EXPECT_FALSE(form::ParseQuery(fields, v)) << fields;
  return fields + "&sign=" + tools::Md5(tools::SignedForm(v), kSignKey);
}

// One request on a connection of its own (close-on-exec: the servers this test starts must not
// inherit it): the answer, or why there is none.
struct Answer {
  std::optional<testsupport::Response> response;
  std::string error;  // no answer: why
};
Answer Exchange(uint16_t port, const std::string& request) {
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
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {std::nullopt, "connect: " + ec.message()};
  for (std::size_t sent = 0; sent < request.size();) {
    sent += socket.write_some(asio::buffer(request.data() + sent, request.size() - sent), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec) return {std::nullopt, "send: " + ec.message()};
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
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

std::optional<testsupport::Response> Get(uint16_t port, const std::string& target) {
  return Exchange(port, testsupport::Client::Request("GET", target)).response;
}

// One attempt of a request, and the request with all its attempts.
struct Attempt {
  Clock::time_point start{}, end{};
  bool ok = false;
  bool answered = false;  // an HTTP answer came (from the balancer or an instance)
  std::string what;       // why it failed
};
struct Call {
  Route route{};
  std::string fields;
  std::string key;  // Idempotency-Key, for the keyed routes
  Clock::time_point start{};
  bool done = false;
  bool ok = false;
  std::vector<Attempt> attempts;
};

struct Instance {
  uint16_t port = 0, ops_port = 0;
  std::unique_ptr<testsupport::Child> child;
  int starts = 0;
  fs::path notify_path;
};

// The service manager's side of the instances' notifications: one datagram socket per instance
// (its NOTIFY_SOCKET), read at once as systemd reads it (a sender blocks when the queue is full).
class NotifySockets {
 public:
  NotifySockets() = default;
  ~NotifySockets() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (int fd : fds_) ::close(fd);
  }
  // Binds one socket per path, then reads them all until destroyed.
  void Open(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un u{};
      u.sun_family = AF_UNIX;
      std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&u), sizeof u), 0) << path;
      fds_.push_back(fd);
    }
    received_.resize(fds_.size());
    reader_ = std::thread([this] { Read(); });
  }
  // The messages instance i sent since the last Clear(i), in order.
  std::vector<std::string> Received(int i) {
    std::lock_guard lk(mu_);
    return received_[i];
  }
  bool Got(int i, const std::string& message) {
    const auto r = Received(i);
    return std::find(r.begin(), r.end(), message) != r.end();
  }
  void Clear(int i) {
    std::lock_guard lk(mu_);
    received_[i].clear();
  }

 private:
  void Read() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        char buf[512];
        for (ssize_t n; (n = ::recv(fds_[i], buf, sizeof buf, 0)) > 0;) {
          std::lock_guard lk(mu_);
          received_[i].emplace_back(buf, static_cast<size_t>(n));
        }
      }
    }
  }

  std::vector<int> fds_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> received_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Every peer, the instances and the balancer, on free loopback ports.
class Stack {
 public:
  // Starts everything and waits until the balancer has every instance ready; a fatal failure
  // of the test when something does not come up.
  void Start() {
    dir_ = fs::temp_directory_path() / text::Sprintf("cluster-%d", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config" / "club-admin" / "default");
    redis_port_ = testsupport::FreePort();
    vesk_port_ = testsupport::FreePort();
    prop_port_ = testsupport::FreePort();
    config_port_ = testsupport::FreePort();
    front_port_ = testsupport::FreePort();
    stats_port_ = testsupport::FreePort();
    std::vector<fs::path> notify_paths;
    for (int i = 0; i < kInstances; ++i) {
      instances_[i].port = testsupport::FreePort();
      instances_[i].ops_port = testsupport::FreePort();
      instances_[i].notify_path = dir_ / text::Sprintf("notify-%d.sock", i + 1);
      notify_paths.push_back(instances_[i].notify_path);
    }
    notify_.Open(notify_paths);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    LoadDatabase();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    redis_ = Run("redis", {"redis-server", "--port", std::to_string(redis_port_), "--bind",
                           "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir_.string(),
                           "--requirepass", kRedisPassword});
    std::ofstream(dir_ / "players.json")
        << R"({"users": {"1001": {"id": 1001, "nick": "cluster", "appid": 10, "city": 3301}}})";
    vesk_ = Run("vesk-sim",
                {VESK_SIM_BIN, "--port", std::to_string(vesk_port_), "--appid", "club-admin",
                 "--script", (dir_ / "players.json").string(), "--record", VeskRecord().string()},
                {std::string("VESK_SIM_AUTHKEY=") + kVeskKey});
    prop_ = Run("prop-sim", {PROP_SIM_BIN, "--port", std::to_string(prop_port_), "--no-record"});
    StartKafka();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (int i = 0; i < kInstances; ++i) WriteConfig(i);
    config_ = Run("config-server", {CONFIG_SERVER_BIN, "--dir", (dir_ / "config").string(),
                                    "--port", std::to_string(config_port_), "--hold", "1"});
    for (uint16_t port : {redis_port_, vesk_port_, prop_port_, config_port_}) {
      ASSERT_TRUE(testsupport::Await([&] { return testsupport::Accepts(port); }, seconds(10)))
          << "port " << port;
    }
    for (int i = 0; i < kInstances; ++i) StartInstance(i);
    StartBalancer();
    for (int i = 0; i < kInstances; ++i) {
      ASSERT_TRUE(WaitReady(i)) << "instance " << i + 1 << " is not ready\n" << Output(i);
    }
  }
  ~Stack() {
    balancer_.reset();
    for (auto& in : instances_) in.child.reset();
    // CLUB_CLUSTER_KEEP keeps the logs of the instances and of every peer for a look afterwards.
    if (std::getenv("CLUB_CLUSTER_KEEP") == nullptr) fs::remove_all(dir_);
  }

  uint16_t front_port() const { return front_port_; }
  fs::path VeskRecord() const { return dir_ / "vesk-calls.jsonl"; }

  // What instance i wrote on both streams in its latest run.
  std::string Output(int i) const {
    const int n = instances_[i].starts;
    return testsupport::ReadFile(dir_ / text::Sprintf("club-admin-%d.%d.out", i + 1, n)) +
           testsupport::ReadFile(dir_ / text::Sprintf("club-admin-%d.%d.err", i + 1, n));
  }

  void StartInstance(int i) {
    Instance& in = instances_[i];
    const int n = ++in.starts;
    notify_.Clear(i);
    in.child = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {CLUB_ADMIN_BIN},
        .env = std::vector<std::string>{"agollo_appid=club-admin",
                                        text::Sprintf("agollo_ip=127.0.0.1:%d", config_port_),
                                        text::Sprintf("agollo_namespaces=club-%d.yaml", i + 1),
                                        "agollo_onenamespacemode=1", "agollo_tagname=yaml",
                                        "NOTIFY_SOCKET=" + in.notify_path.string(),
                                        "WATCHDOG_USEC=1000000", "PATH=/usr/bin:/bin"},
        .dir = dir_,
        .stdout_file = dir_ / text::Sprintf("club-admin-%d.%d.out", i + 1, n),
        .stderr_file = dir_ / text::Sprintf("club-admin-%d.%d.err", i + 1, n)});
    ASSERT_TRUE(in.child->ok()) << in.child->error();
  }

  // SIGTERM, and its wait status once it has ended (-1 past kStopBound).
  int StopInstance(int i) {
    instances_[i].child->Signal(SIGTERM);
    return instances_[i].child->Wait(kStopBound);
  }
  void KillInstance(int i) {
    instances_[i].child->Signal(SIGKILL);
    (void)instances_[i].child->Wait(kStopBound);
  }

  // It told the service manager it is ready, its /readyz answers 200 and the balancer has it
  // UP.
  bool WaitReady(int i) {
    Instance& in = instances_[i];
    return testsupport::Await(
        [&] {
          if (!notify_.Got(i, "READY=1")) return false;
          const auto r = Get(in.ops_port, "/readyz");
          return r && r->status == 200 && BalancerStatus(i) == "UP";
        },
        kReadyBound);
  }
  // The notifications of instance i's latest run.
  std::vector<std::string> Notifications(int i) { return notify_.Received(i); }

  // The balancer's view of instance i ("UP", "DOWN", ...) from its status page.
  std::string BalancerStatus(int i) {
    const auto r = Get(stats_port_, "/stats;csv");
    if (!r || r->status != 200) return "";
    std::istringstream in(r->body);
    std::string line;
    int status_column = -1;
    const std::string server = text::Sprintf("club-%d", i + 1);
    while (std::getline(in, line)) {
      std::vector<std::string> cells;
      std::stringstream cs(line);
      for (std::string cell; std::getline(cs, cell, ',');) cells.push_back(cell);
      if (line.rfind("# ", 0) == 0) {
        const auto it = std::find(cells.begin(), cells.end(), "status");
        status_column = it == cells.end() ? -1 : static_cast<int>(it - cells.begin());
      } else if (status_column > 0 && cells.size() > static_cast<size_t>(status_column) &&
                 cells[0] == "club-admin" && cells[1] == server) {
        return cells[status_column];
      }
    }
    return "";
  }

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

 private:
  std::unique_ptr<testsupport::Child> Run(const std::string& name, std::vector<std::string> argv,
                                          std::vector<std::string> env = {}) {
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    auto child = std::make_unique<testsupport::Child>(
        testsupport::ChildOptions{.argv = std::move(argv),
                                  .env = std::move(env),
                                  .stdout_file = dir_ / (name + ".out"),
                                  .stderr_file = dir_ / (name + ".err")});
    EXPECT_TRUE(child->ok()) << child->error();
    return child;
  }

  // Instance i's own copy of the document: its ports and log directory; the rest is shared.
  void WriteConfig(int i) {
    const std::string mysql = text::Sprintf(
        "  host: 127.0.0.1:%d\n  database: club\n  username: club\n  password: private-pass\n",
        mariadb_.Options().port);
    const std::string yaml = text::Sprintf(
        "port: %d\nops_port: %d\nrun_mode: release\nfreecard: false\ncross: true\n"
        "sign_key: %s\ndict_host: ''\nshutdown_grace: 10\n"
        // More than the balancer's check interval (1 s): it sees the stop first.
        "shutdown_delay: 2\n"
        "idempotency_lease: 3\n"
        "log: {dir: %s, file: club-admin, level: 2, savefile: false}\n"
        "mysql:\n%s  max_idle: 5\n  max_conncetion: 20\n"
        "mysql_zhanji:\n%s  max_idle: 1\n  max_conncetion: 2\n"
        "redis: {addr: '127.0.0.1:%d', password: %s, db: 0, pool_size: 10, pool_timeout: 3}\n"
        "propServer: {addr: 127.0.0.1, port: %d, timeout: 5}\n"
        "brand: {id: 1, tag: cluster, domain: cluster.test, name: cluster, userfrom: 1}\n"
        "kafka: {brokers: [%s], topic_opcard: opcard}\n"
        "alilog: {endpoint: '', accessKeyId: '', accessKeySecret: '', project: p, topic: t}\n"
        "vesk: {ip: 127.0.0.1, port: %d, max_pool_size: 4, app_id: club-admin, auth_key: %s}\n",
        instances_[i].port, instances_[i].ops_port, kSignKey,
        (dir_ / text::Sprintf("log-%d", i + 1)).string(), mysql, mysql, redis_port_, kRedisPassword,
        prop_port_, kafka_brokers_, vesk_port_, kVeskKey);
    std::ofstream(dir_ / "config" / "club-admin" / "default" / text::Sprintf("club-%d.yaml", i + 1))
        << yaml;
  }

  void StartBalancer() {
    std::string cfg = testsupport::ReadFile(HAPROXY_CONFIG);
    ASSERT_FALSE(cfg.empty()) << HAPROXY_CONFIG;
    const auto fill = [&cfg](const std::string& name, const std::string& value) {
      for (size_t at = cfg.find(name); at != std::string::npos; at = cfg.find(name, at)) {
        cfg.replace(at, name.size(), value);
      }
    };
    fill("@FRONT@", text::Sprintf("127.0.0.1:%d", front_port_));
    fill("@STATS@", text::Sprintf("127.0.0.1:%d", stats_port_));
    for (int i = 0; i < kInstances; ++i) {
      cfg += text::Sprintf("  server club-%d 127.0.0.1:%d check port %d\n", i + 1,
                           instances_[i].port, instances_[i].ops_port);
    }
    std::ofstream(dir_ / "haproxy.cfg") << cfg;
    balancer_ = Run("haproxy", {"haproxy", "-f", (dir_ / "haproxy.cfg").string(), "-db"});
    ASSERT_TRUE(testsupport::Await([&] { return testsupport::Accepts(front_port_); }, seconds(10)))
        << testsupport::ReadFile(dir_ / "haproxy.err");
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
    for (int id = 100; id < 120; ++id) {
      rows += text::Sprintf("(%d, 1001, 'c%d', 5, '3301', 0),", id, id);
    }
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
        .argv = {KAFKA_SIM_BIN, "--brokers", "3", "--topic", "opcard:4", "--control"},
        .stderr_file = dir_ / "kafka-sim.err",
        .stdin_pipe = true});
    ASSERT_TRUE(kafka_->ok()) << kafka_->error();
    const std::string bootstrap = kafka_->ReadLine(seconds(10));
    ASSERT_FALSE(bootstrap.empty()) << testsupport::ReadFile(dir_ / "kafka-sim.err");
    // A YAML flow list, one broker each.
    for (size_t at = 0; at <= bootstrap.size();) {
      const size_t comma = std::min(bootstrap.find(',', at), bootstrap.size());
      if (!kafka_brokers_.empty()) kafka_brokers_ += ", ";
      kafka_brokers_ += "'" + bootstrap.substr(at, comma - at) + "'";
      at = comma + 1;
    }
  }

  fs::path dir_;
  testsupport::PrivateMariaDB mariadb_;
  uint16_t redis_port_ = 0, vesk_port_ = 0, prop_port_ = 0, config_port_ = 0;
  uint16_t front_port_ = 0, stats_port_ = 0;
  std::string kafka_brokers_;
  Instance instances_[kInstances];
  NotifySockets notify_;
  std::unique_ptr<testsupport::Child> redis_, vesk_, prop_, kafka_, config_, balancer_;
};

// The steady load through the balancer: kWorkers threads sharing kRatePerSecond requests a
// second in the order of kMix, each attempt on a connection of its own; a keyed request that
// fails is sent again with the same key and fields (kRetryPause, up to kRetryFor).
class Load {
 public:
  explicit Load(uint16_t port) : port_(port) {}
  ~Load() { Stop(); }

  void Begin() {
    stop_ = false;
    next_slot_ = Clock::now();
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
  }
  // Returns once every request begun has its last answer.
  void Stop() {
    stop_ = true;
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  Call Probe(Route route) {
    const size_t i = Record(route);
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
  std::string Fields(Route route) {
    const int n = ++counter_;
    switch (route) {
      case Route::kSettings:
        // A new region each time: an update that changes nothing counts no row and fails.
        return text::Sprintf("clubid=%d&region=%d", 100 + n % 20, 100000 + n);
      case Route::kCards:
        return text::Sprintf("clubid=%d&opuser=7&num=%d&type=1", 100 + n % 20, kCardsPerChange);
      case Route::kProp:
        return text::Sprintf("game_user_id=1001&number=1&dataid=1&user_id=%d", 7000 + n);
      case Route::kUser:
        return "userid=1001";
      case Route::kDissolve:
        return text::Sprintf("clubid=%d&union=0", kFirstSpareClub + spare_++);
    }
    return "";
  }

  size_t Record(Route route) {
    Call c;
    c.route = route;
    c.fields = Fields(route);
    if (Keyed(route)) c.key = text::Sprintf("cluster-%d-%d", ::getpid(), ++keys_);
    c.start = Clock::now();
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
    return calls_.size() - 1;
  }

  void Send(size_t i) {
    Route route;
    std::string fields, key;
    Clock::time_point first;
    {
      std::lock_guard lk(mu_);
      route = calls_[i].route;
      fields = calls_[i].fields;
      key = calls_[i].key;
      first = calls_[i].start;
    }
    const std::string request =
        testsupport::Client::Request("POST", std::string("/v1/admin/") + RouteName(route),
                                     Signed(fields), "application/x-www-form-urlencoded",
                                     key.empty() ? "" : "Idempotency-Key: \"" + key + "\"\r\n");
    for (;;) {
      Attempt a;
      a.start = Clock::now();
      Answer answer = Exchange(port_, request);
      a.end = Clock::now();
      a.answered = answer.response.has_value();
      a.what = answer.error;
      if (const auto& r = answer.response; r && r->status != 200) {
        a.what = text::Sprintf("HTTP status %d: %s", r->status, r->body.substr(0, 120));
      } else if (r) {
        const auto doc = nlohmann::json::parse(r->body, nullptr, false);
        a.ok = doc.is_object() && doc["status"] == 0;
        if (!a.ok) a.what = r->body.substr(0, 200);
      }
      // Another attempt only for a keyed request that got no answer of a handler's: no answer,
      // the balancer's 5xx, or 409 while the key is still held.
      const bool again = !key.empty() && !a.ok && (!a.answered || answer.response->status != 200) &&
                         Clock::now() - first < kRetryFor;
      {
        std::lock_guard lk(mu_);
        Call& c = calls_[i];
        c.attempts.push_back(a);
        if (!again) {
          c.done = true;
          c.ok = a.ok;
          return;
        }
      }
      std::this_thread::sleep_for(kRetryPause);
    }
  }

  void Work() {
    const auto period = std::chrono::duration_cast<Clock::duration>(seconds(1)) / kRatePerSecond;
    while (!stop_) {
      Clock::time_point slot;
      Route route;
      {
        std::lock_guard lk(mu_);
        if (next_slot_ < Clock::now() - seconds(1)) next_slot_ = Clock::now();
        slot = next_slot_;
        next_slot_ += period;
        route = kMix[mix_++ % std::size(kMix)];
      }
      std::this_thread::sleep_until(slot);
      if (stop_) break;
      Send(Record(route));
    }
  }

  const uint16_t port_;
  mutable std::mutex mu_;
  std::deque<Call> calls_;  // guarded by mu_
  Clock::time_point next_slot_;
  size_t mix_ = 0;
  std::atomic<int> counter_{0}, spare_{0}, keys_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// What one phase did, for the closing table.
struct Figures {
  std::string phase;
  int requests = 0, failed = 0, retries = 0, no_answer = 0;
  double slowest = 0;              // seconds, from the first attempt to the last answer
  std::vector<double> restarts{};  // seconds from SIGTERM (or SIGKILL) to ready again
  std::map<std::string, int> reasons{};
};

Figures Count(const std::string& phase, const std::vector<Call>& calls) {
  Figures f{.phase = phase};
  for (const Call& c : calls) {
    ++f.requests;
    f.retries += static_cast<int>(c.attempts.size()) - 1;
    if (c.done) f.slowest = std::max(f.slowest, Seconds(c.attempts.back().end - c.start));
    for (const Attempt& a : c.attempts) {
      if (a.ok) continue;
      ++f.failed;
      if (!a.answered) ++f.no_answer;
      ++f.reasons[text::Sprintf("%s: %s", RouteName(c.route), a.what)];
    }
  }
  return f;
}

// The card changes the game side received: the amounts of the opCard commands the
// user/account simulator recorded.
long ReceivedCards(const fs::path& record) {
  std::ifstream in(record);
  static const std::regex kCommand(R"(-opCard \d+ \d+ (-?\d+))");
  long sum = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find("LuaCMD") != std::string::npos && std::regex_search(line, m, kCommand)) {
      sum += std::stol(m[1]);
    }
  }
  return sum;
}

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The whole suite's bound, below ctest's time-out: SIGALRM ends the process, and run_grouped.sh
    // then stops what it started.
    ::alarm(280);
    const auto begin = Clock::now();
    stack_ = new Stack();
    stack_->Start();
    if (::testing::Test::HasFatalFailure()) return;
    std::printf("the stack is up after %.1f s\n", Seconds(Clock::now() - begin));
    auto load = std::make_unique<Load>(stack_->front_port());
    for (Route r : kRoutes) {
      const Call c = load->Probe(r);
      ASSERT_TRUE(c.ok) << RouteName(r) << ": " << c.attempts.back().what;
    }
    load_ = load.release();
    load_->Begin();
  }
  static void TearDownTestSuite() {
    delete load_;
    load_ = nullptr;
    std::printf("\nfigures per phase (requests begun from its start to its end):\n");
    for (const Figures& f : figures_) {
      std::string restarts, reasons;
      for (double s : f.restarts) restarts += text::Sprintf(" %.1fs", s);
      for (const auto& [r, n] : f.reasons) reasons += text::Sprintf("\n      %dx %s", n, r);
      std::printf(
          "  %-22s %d requests, %d failed answers (%d without an answer), %d retries, slowest "
          "%.1fs%s%s\n",
          f.phase.c_str(), f.requests, f.failed, f.no_answer, f.retries, f.slowest,
          restarts.empty() ? "" : (", time per restart" + restarts).c_str(), reasons.c_str());
    }
    std::fflush(stdout);
    delete stack_;
    stack_ = nullptr;
  }

  void SetUp() override {
    if (!stack_ || !load_) GTEST_SKIP() << "the stack did not start";
  }

  // Stops instance i (SIGTERM, or SIGKILL), starts it again and waits until the balancer has
  // it ready; the seconds that took. `dead`: when the killed one had ended.
  double Restart(int i, int signo, Clock::time_point* dead = nullptr) {
    const auto begin = Clock::now();
    if (signo == SIGKILL) {
      stack_->KillInstance(i);
      if (dead != nullptr) *dead = Clock::now();
      // Down for a moment: requests that reach the balancer meanwhile find it gone.
      std::this_thread::sleep_for(milliseconds(1500));
    } else {
      const int status = stack_->StopInstance(i);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "instance " << i + 1 << " stopped with wait status " << status << "\n"
          << stack_->Output(i);
      // What the service manager saw of the run: ready first, pings at half the watchdog's
      // second, and the stop.
      const std::vector<std::string> n = stack_->Notifications(i);
      EXPECT_TRUE(!n.empty() && n.front() == "READY=1" &&
                  std::count(n.begin(), n.end(), "STOPPING=1") == 1 &&
                  std::count(n.begin(), n.end(), "WATCHDOG=1") > 0)
          << "instance " << i + 1 << " notified: " << ::testing::PrintToString(n);
    }
    stack_->StartInstance(i);
    EXPECT_TRUE(stack_->WaitReady(i)) << "instance " << i + 1 << " is not ready again\n"
                                      << stack_->Output(i);
    return Seconds(Clock::now() - begin);
  }

  static Stack* stack_;
  static Load* load_;
  static std::vector<Figures> figures_;
};

Stack* ClusterTest::stack_ = nullptr;
Load* ClusterTest::load_ = nullptr;
std::vector<Figures> ClusterTest::figures_;

// Each instance stops when no request is on its way to it any more: not one request fails.
TEST_F(ClusterTest, RollingRestartFailsNoRequest) {
  const auto begin = Clock::now();
  std::vector<double> restarts;
  for (int i = 0; i < kInstances; ++i) {
    restarts.push_back(Restart(i, SIGTERM));
    std::this_thread::sleep_for(milliseconds(500));
  }
  const auto end = Clock::now();
  ASSERT_TRUE(load_->Settled(end, kRetryFor + seconds(5)));
  Figures f = Count("rolling restart", load_->Calls(begin, end));
  f.restarts = restarts;
  figures_.push_back(f);
  EXPECT_EQ(f.failed, 0);
  EXPECT_EQ(f.no_answer, 0);
  for (const auto& [reason, n] : f.reasons) ADD_FAILURE() << n << "x " << reason;
}

// Only the requests in flight on the killed instance fail; the keyed ones, retried with their
// keys, are answered, and each card change reached the game side once.
TEST_F(ClusterTest, KilledInstanceFailsOnlyItsRequestsInFlight) {
  const auto begin = Clock::now();
  std::this_thread::sleep_for(seconds(2));
  const auto kill = Clock::now();
  Clock::time_point dead;
  const double restart = Restart(1, SIGKILL, &dead);
  std::this_thread::sleep_for(seconds(1));
  const auto end = Clock::now();
  // Every request begun (and each retry) has its last answer before the sums are taken.
  load_->Stop();
  const std::vector<Call> calls = load_->Calls(begin, end);
  Figures f = Count("one instance killed", calls);
  f.restarts = {restart};
  figures_.push_back(f);

  for (const Call& c : calls) {
    // A request that failed at all (its retries' 409 while the dead instance held the key
    // included) was on its way while the kill went through.
    const Attempt& first = c.attempts.front();
    if (!first.ok) {
      EXPECT_TRUE(first.start < dead && first.end >= kill)
          << RouteName(c.route) << " failed but was not in flight at the kill: " << first.what;
    }
    if (Keyed(c.route)) {
      EXPECT_TRUE(c.ok) << RouteName(c.route) << " " << c.key << " after " << c.attempts.size()
                        << " attempts: " << c.attempts.back().what;
    }
  }
  long answered = 0;
  for (const Call& c : load_->Calls(Clock::time_point{}, Clock::now())) {
    if (c.route == Route::kCards && c.ok) answered += kCardsPerChange;
  }
  EXPECT_EQ(ReceivedCards(stack_->VeskRecord()), answered)
      << "the card changes the game side received differ from the successful answers";
  load_->Begin();
}

// A broker that refuses connections holds the dissolutions whose partitions it leads until it
// is back; none fails.
TEST_F(ClusterTest, KafkaBrokerDownFailsNoRequest) {
  const auto begin = Clock::now();
  EXPECT_NE(stack_->Kafka("down 1").find("OK"), std::string::npos);
  std::this_thread::sleep_for(kBrokerDown);
  EXPECT_NE(stack_->Kafka("up 1").find("OK"), std::string::npos);
  std::this_thread::sleep_for(seconds(3));
  const auto end = Clock::now();
  ASSERT_TRUE(load_->Settled(end, kRetryFor + seconds(5)));
  Figures f = Count("one Kafka broker down", load_->Calls(begin, end));
  figures_.push_back(f);
  EXPECT_EQ(f.failed, 0);
  for (const auto& [reason, n] : f.reasons) ADD_FAILURE() << n << "x " << reason;
  // Every dissolution answered with success so far has its event on the topic.
  const auto calls = load_->Calls(Clock::time_point{}, Clock::now());
  const auto dissolved = std::count_if(calls.begin(), calls.end(), [](const Call& c) {
    return c.route == Route::kDissolve && c.done && c.ok;
  });
  const std::string events = stack_->Kafka("read opcard");
  long on_topic = 0;
  for (size_t at = events.find("MSG "); at != std::string::npos; at = events.find("MSG ", at + 1)) {
    ++on_topic;
  }
  EXPECT_GE(on_topic, dissolved) << "dissolutions answered without their event on the topic";
}

}  // namespace
