// Log service records per second into the log sink (in this process, on 127.0.0.1), two ways
// side by side in each round:
//   sendlog    - 16 threads calling ali::SendLog (the service's producer and settings), then
//                Flush; the rate counts until the sink has every record
//   one-per-request - 16 threads, each with its own keep-alive connection, sending the same
//                records one per PutLogs request (LogGroup, lz4, signature, wait for 200)
// and for each the bytes on the wire per record (as the sink read them) and, for SendLog, the
// latency of one call (p50, p99, max). The sink runs on half of the CPUs, the senders on the
// other half. Each round prints its ratio; then the median of the rounds, and the requests
// that a burst of 20 records from 10 threads took once its batches aged (no Flush).
//
//   ali_bench [seconds per mode and round] [threads] [rounds]
#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clients/ali/ali.h"
#include "clients/ali/putlogs.h"
#include "config/config.h"
#include "core/flags.h"
#include "sim/log-sink/log_sink.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kId = "bench-id";
constexpr const char* kSecret = "bench-secret";

// A sale record as the prop change endpoint writes it; values differ from record to record.
std::map<std::string, std::string> SaleRecord(int thread, uint64_t i) {
  const uint64_t user = 1000000 + (i * 7919 + static_cast<uint64_t>(thread) * 104729) % 900000;
  return {{"userid", std::to_string(user)},
          {"propid", std::to_string(258 + i % 3)},
          {"num", std::to_string(1 + i % 50)},
          {"optype", "recharge"},
          {"orderid", std::to_string(thread) + "-" + std::to_string(i)},
          {"distributor", std::to_string(5000 + i % 200)},
          {"clubid", std::to_string(700000 + i % 1000)},
          {"time", std::to_string(1767225600 + i / 100)}};
}

// Each thread cycles through its own prepared records, so the figures measure the sending.
constexpr uint64_t kPrepared = 4096;
std::vector<std::vector<std::map<std::string, std::string>>> Prepare(int threads) {
  std::vector<std::vector<std::map<std::string, std::string>>> out(threads);
  for (int t = 0; t < threads; ++t) {
    for (uint64_t i = 0; i < kPrepared; ++i) out[t].push_back(SaleRecord(t, i));
  }
  return out;
}

struct Figures {
  uint64_t records = 0;
  double seconds = 0;
  uint64_t bytes = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
  double send_seconds = 0;  // SendLog: until the callers stopped (the rest is the drain)
  double Rate() const { return seconds > 0 ? records / seconds : 0; }
  double BytesPerRecord() const { return records ? static_cast<double>(bytes) / records : 0; }
};

Figures RunSendLog(logsink::Server& sink, int threads, std::chrono::duration<double> duration,
                   const std::vector<std::vector<std::map<std::string, std::string>>>& records) {
  sink.Clear();
  std::atomic<bool> stop{false};
  std::vector<std::vector<float>> lat(threads);
  std::vector<uint64_t> sent(threads, 0);
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      lat[t].reserve(4 << 20);
      uint64_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto& rec = records[t][i % kPrepared];
        const auto a = Clock::now();
        ali::SendLog("promoter_sale_log", "127.0.0.1", rec);
        const auto b = Clock::now();
        if (lat[t].size() < lat[t].capacity()) {
          lat[t].push_back(std::chrono::duration<float, std::micro>(b - a).count());
        }
        ++i;
      }
      sent[t] = i;
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : ts) t.join();
  Figures f;
  for (uint64_t n : sent) f.records += n;
  f.send_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (core::Error err = ali::Flush(120s)) std::fprintf(stderr, "flush: %s\n", err.Text().c_str());
  if (!sink.WaitForRecords(f.records, 60s)) std::fprintf(stderr, "sendlog: records missing\n");
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.bytes = sink.BytesReceived();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[all.size() * 99 / 100];
    f.max_us = all.back();
  }
  return f;
}

Figures RunOnePerRequest(
    logsink::Server& sink, int threads, std::chrono::duration<double> duration,
    const std::vector<std::vector<std::map<std::string, std::string>>>& records) {
  sink.Clear();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::vector<uint64_t> sent(threads, 0);
  std::vector<std::thread> ts;
  const std::string endpoint = sink.Endpoint();
  const ali::Credentials creds{kId, kSecret, ""};
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      CURL* e = curl_easy_init();
      uint64_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        std::string logs;
        ali::AppendLog(logs, 1767225600, records[t][i % kPrepared]);
        const std::string raw = ali::EncodeLogGroup(logs, "sale", "127.0.0.1", {});
        const std::string body = ali::Lz4Compress(raw);
        const ali::Request req =
            ali::BuildRequest({"club", endpoint, "promoter_sale_log", ""}, body, raw.size(), "lz4",
                              creds, std::chrono::system_clock::now());
        curl_slist* headers = nullptr;
        for (const auto& [n, v] : req.headers) {
          headers = curl_slist_append(headers, (n + ": " + v).c_str());
        }
        headers = curl_slist_append(headers, "Expect:");
        headers = curl_slist_append(headers, "Accept:");
        curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(
            e, CURLOPT_WRITEFUNCTION,
            +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
        long status = 0;
        if (curl_easy_perform(e) != CURLE_OK ||
            (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
          failures++;
        }
        curl_slist_free_all(headers);
        ++i;
      }
      curl_easy_cleanup(e);
      sent[t] = i;
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : ts) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.records = sink.RecordCount();
  f.bytes = sink.BytesReceived();
  if (failures) std::fprintf(stderr, "one-per-request: %lu failures\n", failures.load());
  return f;
}

// The requests a low-volume burst travels in: 2 records from each of 10 threads, sent when
// their batches age.
std::size_t Burst(logsink::Server& sink) {
  (void)ali::Flush(10s);
  sink.Clear();
  std::vector<std::thread> ts;
  for (int t = 0; t < 10; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 2; ++i) ali::SendLog("promoter_sale_log", "127.0.0.1", SaleRecord(t, i));
    });
  }
  for (auto& t : ts) t.join();
  if (!sink.WaitForRecords(20, 30s)) std::fprintf(stderr, "burst: records missing\n");
  return sink.RequestCount();
}

}  // namespace

int main(int argc, char** argv) {
  core::Flags args(argc, argv);
  const double secs = args.ArgNumber<double>(0, 3, 0.01, 3600);
  const int threads = args.ArgNumber<int>(1, 16, 1, 4096);
  const int rounds = args.ArgNumber<int>(2, 3, 1, 1000);
  if (!args.Done()) {
    std::fprintf(stderr, "%s\nusage: ali_bench [SECONDS] [THREADS] [ROUNDS]\n",
                 args.Error().c_str());
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // The sink stands for the remote service: it gets CPUs of its own (half of those this process
  // may use), so that the busy callers do not starve it; the producer, its threads and the
  // callers run on the other half, in both modes. Threads inherit the mask of their creator.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  cpu_set_t sink_cpus, own_cpus;
  CPU_ZERO(&sink_cpus);
  CPU_ZERO(&own_cpus);
  const std::size_t n_sink = cpus.size() >= 4 ? std::max<std::size_t>(2, cpus.size() / 2) : 0;
  for (std::size_t i = 0; i < cpus.size(); ++i)
    CPU_SET(cpus[i], i < n_sink ? &sink_cpus : &own_cpus);
  if (n_sink > 0) pthread_setaffinity_np(pthread_self(), sizeof sink_cpus, &sink_cpus);
  logsink::Server sink({.access_key_id = kId, .access_key_secret = kSecret, .record = false});
  const core::Error sink_err = sink.Start();
  if (n_sink > 0) pthread_setaffinity_np(pthread_self(), sizeof own_cpus, &own_cpus);
  std::printf("CPUs: %zu for the sink, %zu for the producer and the callers\n", n_sink,
              cpus.size() - n_sink);
  if (core::Error err = sink_err) {
    std::fprintf(stderr, "sink: %s\n", err.Text().c_str());
    return 1;
  }
  // The configuration's dump is not part of the figures.
  std::fflush(stdout);
  const int saved_stdout = ::dup(1);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  (void)config::LoadYaml("alilog: {endpoint: \"" + sink.Endpoint() + "\", accessKeyId: " + kId +
                         ", accessKeySecret: " + kSecret + ", project: club, topic: sale}\n");
  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  ::close(devnull);
  ::close(saved_stdout);
  ali::StartProducer();  // its start line goes to standard error

  const auto records = Prepare(threads);
  std::vector<double> ratios;
  std::printf("%-6s %-16s %12s %10s %10s %10s %10s\n", "round", "mode", "records/s", "B/record",
              "p50 us", "p99 us", "max us");
  for (int r = 1; r <= rounds; ++r) {
    const Figures batched = RunSendLog(sink, threads, std::chrono::duration<double>(secs), records);
    const Figures single =
        RunOnePerRequest(sink, threads, std::chrono::duration<double>(secs), records);
    std::printf("%-6d %-16s %12.0f %10.1f %10.2f %10.2f %10.1f  (drain %.2fs of %.2fs)\n", r,
                "sendlog", batched.Rate(), batched.BytesPerRecord(), batched.p50_us, batched.p99_us,
                batched.max_us, batched.seconds - batched.send_seconds, batched.seconds);
    std::printf("%-6d %-16s %12.0f %10.1f\n", r, "one-per-request", single.Rate(),
                single.BytesPerRecord());
    const double ratio = single.Rate() > 0 ? batched.Rate() / single.Rate() : 0;
    std::printf("%-6d ratio %.1fx (goal >= 50x)\n", r, ratio);
    ratios.push_back(ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio %.1fx over %d rounds (goal >= 50x)\n", ratios[ratios.size() / 2],
              rounds);
  std::printf("burst of 20 records from 10 threads: %zu requests (goal: few)\n", Burst(sink));
  std::fflush(stdout);
  sink.Stop();
  std::_Exit(0);
}
