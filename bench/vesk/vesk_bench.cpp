// LuaCMD calls per second through one Instance (one full-duplex connection) with N concurrent
// callers, each a thread calling in a loop until the time is up.
//
//   vesk_bench --port N [--callers 256] [--seconds 5] [--warmup 1] [--appid 10001]
//
// The key comes from VESK_SIM_AUTHKEY (default "sim-auth-key"). Prints one JSON line:
// {"client":"vesk","callers":256,"calls":N,"seconds":S,"rate":R,"p50_us":..,"p99_us":..,"errors":E}
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clients/vesk/vesk.h"
#include "core/flags.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds every caller's loop whatever the time says.
constexpr size_t kMaxCallsPerCaller = 2'000'000;

}  // namespace

int main(int argc, char** argv) {
  vesk::Option option;
  option.IP = "127.0.0.1";
  option.AppID = "10001";
  option.AuthKey =
      std::getenv("VESK_SIM_AUTHKEY") ? std::getenv("VESK_SIM_AUTHKEY") : "sim-auth-key";
  core::Flags flags(argc, argv);
  option.Port = flags.Number<int>("--port", option.Port, 1, 65535);
  const int callers = flags.Number<int>("--callers", 256, 1, 65536);
  const double seconds = flags.Number<double>("--seconds", 5, 0.01, 3600);
  const double warmup = flags.Number<double>("--warmup", 1, 0, 3600);
  option.AppID = flags.Text("--appid", option.AppID);
  // Bad flags are reported together at this point, before any connection is made.
  if (!flags.Done()) {
    std::fprintf(stderr, "vesk_bench: %s\n", flags.Error().c_str());
    return 2;
  }
  auto made = vesk::NewInstance(option);
  if (!made) {
    std::fprintf(stderr, "vesk_bench: %s\n", made.error().Text().c_str());
    return 1;
  }
  auto instance = made.value();
  const std::map<std::string, std::string> cmd = {
      {"id", "0"}, {"servertype", "8"}, {"cmd", "family -pause 12"}};

  // Two flags divide the run into phases: callers loop from the start, samples are kept only while
  // measuring is set, and stop ends the loops. The connection is thus already busy when the window
  // opens.
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> errors{0};
  // One vector per caller, all created before the first thread, so pushes need no lock. Their
  // sizes also give the number of calls.
  std::vector<std::vector<uint32_t>> latencies(callers);  // microseconds, measured phase only
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      auto client = instance->NewClient();
      auto& lat = latencies[c];
      // Room for 16384 samples up front keeps early reallocations out of the loop.
      lat.reserve(1 << 14);
      for (size_t n = 0; n < kMaxCallsPerCaller && !stop.load(std::memory_order_relaxed); ++n) {
        const auto t0 = Clock::now();
        try {
          // A call can fail by returning false or by throwing; an exception leaving the thread
          // would end the process. Errors are counted over the whole run, warm-up included, unlike
          // the samples.
          if (!client->LuaCMD(cmd).second) errors.fetch_add(1);
        } catch (const vesk::CallFailure&) {
          errors.fetch_add(1);
        }
        // Tested when the call ends: one begun in the warm-up and finished inside the window is
        // kept with its full time, one finishing after the window is not. Failed calls are sampled
        // too.
        if (measuring.load(std::memory_order_relaxed)) {
          lat.push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The window is closed before its length is read and before the callers are stopped, so the
  // winding down adds neither samples nor time to the rate.
  measuring = false;
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // The vectors may be read only after these joins, since the callers write them without a lock.
  for (auto& t : threads) t.join();

  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> uint32_t {
    // With 200 samples p99 is index 198. The min keeps the index in range for p = 1, and no
    // samples give 0.
    return all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf(
      "{\"client\":\"vesk\",\"callers\":%d,\"calls\":%zu,\"seconds\":%.3f,\"rate\":%.0f,"
      "\"p50_us\":%u,\"p99_us\":%u,\"errors\":%lld}\n",
      callers, all.size(), took, all.size() / took, pct(0.50), pct(0.99),
      static_cast<long long>(errors.load()));
  return 0;
}
