// The admin HTTP front as the service runs it, for the benchmark: the configuration from a YAML
// file, the service log, the MySQL pool and admin::Run. Also writes the signed bodies that the
// wrk script sends, and measures the store's statement alone (without HTTP).
//
//   bench_http_server serve CONFIG.yaml
//   bench_http_server bodies KEY FIRST_ID CLUBS_PER_THREAD THREADS ROUNDS REGION_BASE OUT_DIR
//   bench_http_server direct CONFIG.yaml THREADS SECONDS FIRST_ID CLUBS_PER_THREAD REGION_BASE
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "tools/md5.h"
#include "config/config.h"
#include "core/logs.h"
#include "store/db/dbx.h"
#include "store/models/models.h"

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
  return 0;
}

int Serve(const char* path) {
  if (int rc = Connect(path)) return rc;
  core::Error err = admin::Run(config::GetPort(), {config::RunMode()});
  std::fprintf(stderr, "server run failed:%s\n", err.Text().c_str());
  return 1;
}

// One file per wrk thread, one body a line: thread t owns clubs [first + t*clubs, ...), and
// each round gives every one of them a region other than the round before, so each request
// changes its row.
int Bodies(char** argv) {
  const std::string key = argv[0];
  const long first = std::atol(argv[1]);
  const long clubs = std::atol(argv[2]);
  const long threads = std::atol(argv[3]);
  const long rounds = std::atol(argv[4]);
  const long base = std::atol(argv[5]);
  const std::string dir = argv[6];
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
int Direct(char** argv) {
  if (int rc = Connect(argv[0])) return rc;
  const long threads = std::atol(argv[1]);
  const double seconds = std::atof(argv[2]);
  const long first = std::atol(argv[3]);
  const long clubs = std::atol(argv[4]);
  const long base = std::atol(argv[5]);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  if (argc == 9 && std::string(argv[1]) == "bodies") return Bodies(argv + 2);
  if (argc == 8 && std::string(argv[1]) == "direct") return Direct(argv + 2);
  std::fprintf(
      stderr,
      "usage: %s serve CONFIG.yaml\n"
      "       %s bodies KEY FIRST_ID CLUBS_PER_THREAD THREADS ROUNDS REGION_BASE OUT_DIR\n"
      "       %s direct CONFIG.yaml THREADS SECONDS FIRST_ID CLUBS_PER_THREAD REGION_BASE\n",
      argv[0], argv[0], argv[0]);
  return 2;
}
