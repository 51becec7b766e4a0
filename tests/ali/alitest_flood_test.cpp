// A flood of alitest calls through the HTTP API, each installing a new log-service producer:
// every replaced producer sends its record, ends its threads and is freed, so the threads and
// resident memory of the process under test (this one; the log sink runs as a child process)
// come back to their idle figures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/text.h"
#include "support/admin_server.h"
#include "support/child.h"
#include "support/env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSecret = "sink-secret-for-flood";

// Resident memory the flood may leave beyond the idle figure: the allocator's slack, and under
// AddressSanitizer its quarantine of freed memory (256 MiB by default) too.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSlack = std::size_t{320} << 20;
#else
constexpr std::size_t kSlack = std::size_t{32} << 20;
#endif

std::size_t Threads() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

// Resident bytes.
std::size_t Rss() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The log-sink process: one line of standard output per record that arrives.
class SinkProcess {
 public:
  SinkProcess()
      : out_(fs::temp_directory_path() / ("alitest-flood-sink-" + std::to_string(::getpid()))),
        child_(
            {.argv = {LOG_SINK_BIN, "--access-key-id", "sink-id"},
             .env = std::vector<std::string>{std::string("LOG_SINK_ACCESS_KEY_SECRET=") + kSecret},
             .stdout_file = out_}) {}
  ~SinkProcess() { fs::remove(out_); }

  // "127.0.0.1:port" once it listens; empty when it did not start.
  std::string Endpoint() {
    std::string endpoint;
    testsupport::Await(
        [&] {
          std::ifstream in(out_);
          std::string line;
          if (std::getline(in, line) && line.rfind("listening ", 0) == 0) {
            endpoint = line.substr(10);
          }
          return !endpoint.empty() || !child_.ok();
        },
        10s);
    return endpoint;
  }

  // Waits up to `limit` until `n` records arrived; the count.
  std::size_t WaitForRecords(std::size_t n, std::chrono::milliseconds limit) {
    std::size_t count = 0;
    testsupport::Await(
        [&] {
          std::ifstream in(out_);
          count = 0;
          for (std::string line; std::getline(in, line);) {
            count += line.rfind("club/promoter_game_room_logs ", 0) == 0;
          }
          return count >= n;
        },
        limit);
    return count;
  }

 private:
  fs::path out_;
  testsupport::Child child_;
};

TEST(AliTestFlood, ReplacedProducersAreFreedAndThreadsAndMemoryReturnToIdle) {
  SinkProcess sink;
  const std::string endpoint = sink.Endpoint();
  ASSERT_NE(endpoint, "");
  testsupport::AdminServer server(
      "alitest_flood_test", text::Sprintf("alilog: {endpoint: \"%s\", accessKeyId: sink-id, "
                                          "accessKeySecret: %s, project: club, topic: sale}\n",
                                          endpoint, kSecret));
  testing::internal::CaptureStderr();  // two console lines a call
  const std::string body = testsupport::AdminServer::Signed("");
  std::atomic<uint64_t> answered{0};
  constexpr int kClients = 4;
  auto flood = [&](uint64_t total) {
    std::atomic<uint64_t> calls{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        while (calls.fetch_add(1) < total) {
          auto r = server.Send("POST", "/v1/admin/alitest", body);
          if (r && r->status == 200) answered++;
        }
      });
    }
    for (auto& t : clients) t.join();
  };
  // Idle figures after a warm-up (the server's pools, the allocator's arenas, a producer).
  flood(200);
  EXPECT_EQ(sink.WaitForRecords(200, 10s), 200u);
  const std::size_t idle_threads = Threads();
  const std::size_t idle_rss = Rss();

  constexpr uint64_t kFlood = 20000;
  flood(kFlood);
  const std::size_t arrived = sink.WaitForRecords(200 + kFlood, 30s);
  // The server's worker pool may keep up to one worker a client above the warm-up's count until
  // idle workers retire (on a machine with fewer CPUs than clients its floor is below that); a
  // kept producer would leave threads of its own behind for each of the 20,000 calls.
  const std::size_t bound = idle_threads + kClients;
  std::size_t threads = 0;
  testsupport::Await([&] { return (threads = Threads()) <= bound; }, 5s);
  const std::size_t rss = Rss();
  testing::internal::GetCapturedStderr();
  RecordProperty("idle_threads", std::to_string(idle_threads));
  RecordProperty("threads_after", std::to_string(threads));
  RecordProperty("idle_rss", std::to_string(idle_rss));
  RecordProperty("rss_after", std::to_string(rss));

  EXPECT_EQ(answered.load(), 200 + kFlood);
  EXPECT_EQ(arrived, 200 + kFlood);  // each replaced producer sent its record
  EXPECT_LE(threads, bound);
  // Kept producers took about 40 KiB a call (800 MiB here); freed ones leave the allocator's
  // slack only.
  EXPECT_LE(rss, idle_rss + kSlack) << "idle " << idle_rss << " after " << rss;
}

}  // namespace
