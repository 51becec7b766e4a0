// The admin HTTP front as the service runs it, for the benchmark: the configuration from a YAML
// file, the service log, the MySQL pool, Redis (when the file has a redis section) and
// admin::Run with the operations port's metrics. Also writes the signed bodies that the wrk
// script sends, and measures the store's statement alone (without HTTP).
//
//   bench_http_server serve CONFIG.yaml
//   bench_http_server bodies KEY FIRST_ID CLUBS_PER_THREAD THREADS ROUNDS REGION_BASE OUT_DIR
//   bench_http_server direct CONFIG.yaml THREADS SECONDS FIRST_ID CLUBS_PER_THREAD REGION_BASE
//   bench_http_server burst PORT CONNECTIONS BODIES_FILE
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "config/config.h"
#include "core/flags.h"
#include "core/logs.h"
#include "ops/ops.h"
#include "store/db/dbx.h"
#include "store/models/models.h"
#include "store/redis/redis.h"
#include "tools/md5.h"

namespace {

int Connect(const char* path) {
  std::ifstream in(path);
  std::stringstream doc;
  doc << in.rdbuf();
  if (core::Error err = config::LoadYaml(doc.str())) {
    std::fprintf(stderr, "config: %s\n", err.Text().c_str());
    return 1;
  }
  config::EntityLog log = config::GetLog();
  logs::Init(log.Dir, log.File, log.Level, log.SaveFile);
  config::EntityMysql my = config::GetMysql();
  if (core::Error err = dbx::ConnMySQL(my.Host, my.DBName, my.User, my.Password,
                                       my.MaxIdleConnection, my.MaxConnection)) {
    std::fprintf(stderr, "mysql: %s\n", err.Text().c_str());
    return 1;
  }
  if (config::EntityRedis r = config::GetRedis(); !r.Addr.empty()) {
    if (core::Error err = redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout)) {
      std::fprintf(stderr, "redis: %s\n", err.Text().c_str());
      return 1;
    }
  }
  return 0;
}

// As the service serves with an operations port: every answer observed into the metrics.
int Serve(const char* path) {
  if (int rc = Connect(path)) return rc;
  http::Router routes;
  admin::Register(routes);
  ops::Metrics metrics(routes.Routes());
  admin::RunOptions options;
  options.observer = metrics.Observer();
  core::Error err = admin::Run(config::GetPort(), {config::RunMode()}, std::move(options));
  std::fprintf(stderr, "server run failed:%s\n", err.Text().c_str());
  return 1;
}

int BadArguments(const core::Flags& args) {
  std::fprintf(stderr, "bench_server: %s\n", args.Error().c_str());
  return 2;
}

// One file per wrk thread, one body a line: thread t owns clubs [first + t*clubs, ...), and
// each round gives every one of them a region other than the round before, so each request
// changes its row.
int Bodies(core::Flags& args) {
  const std::string key = args.ArgText(1);
  const long first = args.ArgNumber<long>(2, 0, 0);
  const long clubs = args.ArgNumber<long>(3, 0, 1);
  const long threads = args.ArgNumber<long>(4, 0, 1, 4096);
  const long rounds = args.ArgNumber<long>(5, 0, 1);
  const long base = args.ArgNumber<long>(6, 0, 0);
  const std::string dir = args.ArgText(7);
  if (!args.Done()) return BadArguments(args);
  for (long t = 0; t < threads; ++t) {
    std::ofstream out(dir + "/bodies-" + std::to_string(t + 1) + ".txt");
    for (long r = 0; r < rounds; ++r) {
      for (long c = 0; c < clubs; ++c) {
        const std::string id = std::to_string(first + t * clubs + c);
        const std::string region = std::to_string(base + r);
        tools::Values form{{"clubid", id}, {"region", region}};
        out << "clubid=" << id << "&region=" << region << "&sign=" << tools::Md5(form, key) << "\n";
      }
    }
  }
  return 0;
}

// The store alone: `threads` threads calling UpdateClubRegion as the handler does, for
// `seconds`, over the same clubs as the raw client. Prints the rate.
int Direct(core::Flags& args) {
  const std::string config = args.ArgText(1);
  const long threads = args.ArgNumber<long>(2, 0, 1, 4096);
  const double seconds = args.ArgNumber<double>(3, 0, 0.01, 3600);
  const long first = args.ArgNumber<long>(4, 0, 0);
  const long clubs = args.ArgNumber<long>(5, 0, 1);
  const long base = args.ArgNumber<long>(6, 0, 0);
  if (!args.Done()) return BadArguments(args);
  if (int rc = Connect(config.c_str())) return rc;
  std::atomic<long> done{0}, changed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (long round = 0; std::chrono::steady_clock::now() < end; ++round) {
        for (long c = 0; c < clubs && std::chrono::steady_clock::now() < end; ++c) {
          changed +=
              models::UpdateClubRegion(std::to_string(base + round % 2), first + t * clubs + c);
          ++done;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("statements=%ld changed=%ld seconds=%.2f rate=%.0f\n", done.load(), changed.load(),
              took, done.load() / took);
  return 0;
}

// A burst: `conns` connections opened at once, each sending one signed setRegion (bodies taken
// in turn from the file) and reading its answer; all stay open until every one has ended, then
// close. Prints how the connections ended.
int Burst(core::Flags& args) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  const auto port = args.ArgNumber<unsigned short>(1, 0, 1);
  const long conns = args.ArgNumber<long>(2, 0, 1);
  const std::string bodies_file = args.ArgText(3);
  if (!args.Done()) return BadArguments(args);
  std::vector<std::string> bodies;
  {
    std::ifstream in(bodies_file);
    for (std::string line; std::getline(in, line);) bodies.push_back(line);
  }
  if (bodies.empty()) return 1;
  struct Session {
    explicit Session(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    std::string request;
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
  };
  asio::io_context io;
  std::vector<std::unique_ptr<Session>> sessions;
  std::map<std::string, long> ended;
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < conns; ++i) {
    auto s = std::make_unique<Session>(io);
    const std::string& body = bodies[i % bodies.size()];
    s->request =
        "POST /v1/admin/setRegion HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    Session* p = s.get();
    p->socket.async_connect(to, [p, &ended](const boost::system::error_code& ec) {
      if (ec) return void(++ended["connect failed"]);
      asio::async_write(p->socket, asio::buffer(p->request),
                        [p, &ended](const boost::system::error_code& ec, std::size_t) {
                          if (ec) return void(++ended["write failed"]);
                          bhttp::async_read(
                              p->socket, p->buffer, p->response,
                              [p, &ended](const boost::system::error_code& ec, std::size_t) {
                                if (ec) return void(++ended["closed without an answer"]);
                                ++ended["answered " + std::to_string(p->response.result_int())];
                              });
                        });
    });
    sessions.push_back(std::move(s));
  }
  io.run();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("burst of %ld connections in %.2fs:", conns, took);
  for (const auto& [how, n] : ended) std::printf(" %s: %ld;", how.c_str(), n);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  core::Flags args(argc, argv);
  const std::string mode = args.ArgText(0);
  if (argc == 9 && mode == "bodies") return Bodies(args);
  if (argc == 8 && mode == "direct") return Direct(args);
  if (argc == 5 && mode == "burst") return Burst(args);
  std::fprintf(
      stderr,
      "usage: %s serve CONFIG.yaml\n"
      "       %s bodies KEY FIRST_ID CLUBS_PER_THREAD THREADS ROUNDS REGION_BASE OUT_DIR\n"
      "       %s direct CONFIG.yaml THREADS SECONDS FIRST_ID CLUBS_PER_THREAD REGION_BASE\n"
      "       %s burst PORT CONNECTIONS BODIES_FILE\n",
      argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
