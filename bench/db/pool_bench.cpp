// Database.Update from THREADS threads on one pool of THREADS connections, until the time is up.
// Usage: db_bench_pool THREADS SECONDS (server from CLUB_MYSQL_*, database BENCH_DB).
// Prints "<updates> <seconds>".
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/flags.h"
#include "store/db/db.h"
#include "store/db/dbx.h"

// Both arguments are required. Worker threads first run one untimed update each, then count
// updates until a shared deadline, and main sums the counts after joining them.
int main(int argc, char** argv) {
  core::Flags args(argc, argv);
  const int threads = args.ArgNumber<int>(0, 0, 1, 4096);
  const auto seconds = std::chrono::duration<double>(args.ArgNumber<double>(1, 0, 0.01, 3600));
  if (argc != 3 || !args.Done()) {
    std::fprintf(stderr, "%s\nusage: db_bench_pool THREADS SECONDS\n", args.Error().c_str());
    return 2;
  }
  const char* addr = std::getenv("CLUB_MYSQL_ADDR");
  const char* user = std::getenv("CLUB_MYSQL_USER");
  const char* pass = std::getenv("CLUB_MYSQL_PASSWORD");
  const char* name = std::getenv("BENCH_DB");
  if (!addr || !user || !pass || !name) return 2;
  if (auto err = dbx::ConnMySQL(addr, name, user, pass, threads, threads)) {
    std::fprintf(stderr, "open: %s\n", err.Text().c_str());
    return 1;
  }
  const db::Database& database = *dbx::MysqlDB();
  using Clock = std::chrono::steady_clock;
  // A plain variable is enough: main writes it while the workers are held between the two
  // barriers, and passing `go` makes the write visible to them.
  Clock::time_point deadline;
  // The extra participant is main, so 16 threads need 17 arrivals.
  std::barrier ready(threads + 1), go(threads + 1);
  std::vector<int64_t> counts(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    // `i` is copied because the loop changes it; each thread updates its own row, id 1 to THREADS,
    // so threads do not contend for one row's lock.
    pool.emplace_back([&, i] {
      // Warm the connection and its statement, as the reference does before it starts.
      if (auto [n, err] = database.Update("UPDATE bench SET n = n + 1 WHERE id = ?", i + 1); err) {
        std::fprintf(stderr, "update: %s\n", err.Text().c_str());
        // Ending the whole process keeps main from waiting forever at a barrier this thread would
        // never reach.
        std::exit(1);
      }
      ready.arrive_and_wait();
      go.arrive_and_wait();
      int64_t c = 0;
      // The clock is read only between updates, so the last one may finish past the deadline.
      while (Clock::now() < deadline) {
        auto [n, err] = database.Update("UPDATE bench SET n = n + 1 WHERE id = ?", i + 1);
        if (err) {
          std::fprintf(stderr, "update: %s\n", err.Text().c_str());
          std::exit(1);
        }
        ++c;
      }
      counts[i] = c;
    });
  }
  ready.arrive_and_wait();
  const auto begin = Clock::now();
  deadline = begin + std::chrono::duration_cast<Clock::duration>(seconds);
  go.arrive_and_wait();
  int64_t total = 0;
  for (int i = 0; i < threads; ++i) {
    pool[i].join();
    total += counts[i];
  }
  // Time is taken after the joins, so it covers those late updates that the total includes.
  std::printf("%lld %.3f\n", static_cast<long long>(total),
              std::chrono::duration<double>(Clock::now() - begin).count());
  return 0;
}
