// OpDataXX calls per second against prop-sim (started by bench/prop/run), three ways side by
// side in one run:
//   service  - 64 callers sharing the service's one client connection (propsrv::OpDataXX)
//   minimal  - one socket, the same request frames, each answer awaited in turn
//   minimal64 - 64 such minimal clients on 64 sockets, one thread each
// and the heap allocations per call of the service path once warm (a counting operator new).
//
//   prop_bench <addr> <port> [seconds per mode and round] [callers] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "clients/pb/user.h"
#include "clients/prop/client.h"
#include "clients/prop/framing.h"
#include "clients/prop/messages.h"
#include "clients/propsrv/propsrv.h"
#include "core/flags.h"

// ---- allocation counter ----
// The replaced operators pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Counts allocations of the whole process, on whichever thread they happen, so a figure for one
// mode is the difference of two readings around it. It is constant-initialized, hence ready before
// the static containers below allocate. Relaxed order is enough, since only the total matters.
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// malloc(0) may return null, which would be taken for exhaustion here, so a request for zero bytes
// asks for one.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting; adding to the counter here as well
// would count each array twice.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // The size is rounded up to a multiple of the alignment, as C11's aligned_alloc asked for: 100
  // bytes at alignment 64 become (100 + 63) & ~63 = 128.
  if (void* p =
          std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                              ~(static_cast<std::size_t>(a) - 1)))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// free takes memory from both malloc and aligned_alloc, so every form of delete can be the same.
// Every form has to stay replaced along with operator new, or the pairs would no longer match.
// Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Built once and only read afterwards, so all callers share these two without a lock, and building
// them is not charged to a call.
const std::map<int32_t, int64_t> kProps{{258, 1}};
const std::vector<std::string> kExt{"recharge"};

// Holds one round's result, and in main also the sum over rounds. Rate on a sum is total
// successful calls over total seconds, not the mean of the rounds' rates; failures stay out of it.
struct Figures {
  uint64_t calls = 0;
  uint64_t failures = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? calls / seconds : 0; }
};

// Runs `callers` threads of `one(i)` until `duration` passes (each loop also bounded).
template <class F>
Figures Run(int callers, std::chrono::duration<double> duration, F make_caller) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0}, failures{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      // The factory runs on the new thread, so each thread owns its callable. The clock is already
      // running by then, so a factory should do little work.
      auto caller = make_caller(i);
      // Counted locally and added to the shared atomics once at the end, so that callers do not
      // contend for a cache line on each call.
      uint64_t n = 0, bad = 0;
      for (uint64_t k = 0; k < 50'000'000 && !stop.load(std::memory_order_relaxed); ++k) {
        if (caller()) {
          ++n;
        } else {
          ++bad;
        }
      }
      calls += n;
      failures += bad;
    });
  }
  // Only this thread keeps the time. After stop is set, calls under way still finish, and seconds
  // is read after the joins so that it covers them.
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  Figures f;
  f.calls = calls;
  f.failures = failures;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// The minimal reference client: one blocking socket, one request at a time.
class MinimalClient {
 public:
  // Connects at once and ends the process on failure, so an object that exists has a connected
  // socket. It owns the descriptor, and a copy would close it a second time; main copies only
  // pointers to it.
  MinimalClient(const std::string& host, int port, uint32_t user) : user_(user) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    // Turns Nagle's algorithm off, so that a small request is sent at once and not held back until
    // earlier data is acknowledged.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~MinimalClient() { ::close(fd_); }

  // Sends one request and blocks until its answer is decoded. The frame, decoder and answer are
  // members reused from call to call, so an object may serve only one thread at a time.
  bool Call() {
    prop::Message m(prop::kMsgAction);
    auto id = prop::BuildActionBody(m.MutableBody(), "promoter", user_, kProps, 0, kExt);
    if (!id) return false;
    // Exactly the 32 characters of the request ID with no terminator, hence the memcmp by length
    // below and no string function.
    char want[32];
    id->StrTo(want);
    frame_.clear();
    prop::Encode(m, frame_);
    // send may accept only part of the frame, so the loop goes on from off until all of it is
    // handed over. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end
    // the benchmark.
    for (size_t off = 0; off < frame_.size();) {
      ssize_t w = ::send(fd_, frame_.data() + off, frame_.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    Reader r(fd_);
    if (decoder_.Decode(r, answer_)) return false;
    auto a = prop::ReadAnswer(answer_.GetBody());
    // A call counts as a success only if the body parses, the answer carries this request's ID and
    // the code means success. Any other outcome goes to Run's failures.
    return a && std::memcmp(a->RequestID.data(), want, 32) == 0 && prop::CodeIsSuccess(a->Code);
  }

 private:
  // Lets the service's own decoder read from a plain blocking socket. It borrows the descriptor
  // and does not close it.
  struct Reader final : prop::Reader {
    explicit Reader(int fd) : fd(fd) {}
    // read may return less than asked, so a request for 100 bytes can take one read of 60 and
    // another of 40. End of stream and a read error both come back as ErrEOF; n = 0 succeeds
    // without touching the socket.
    core::Error ReadFull(uint8_t* p, size_t n) override {
      while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return prop::ErrEOF;
        p += r;
        n -= static_cast<size_t>(r);
      }
      return {};
    }
    int fd;
  };
  int fd_ = -1;
  uint32_t user_;
  prop::Bytes frame_;
  prop::Decoder decoder_;
  prop::Message answer_;
};

void Print(const char* name, const Figures& f) {
  std::printf("%-10s calls=%-9llu failures=%-5llu seconds=%.2f rate=%.0f calls/s\n", name,
              static_cast<unsigned long long>(f.calls), static_cast<unsigned long long>(f.failures),
              f.seconds, f.Rate());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <addr> <port> [seconds per mode and round] [callers] [rounds]\n",
                 argv[0]);
    return 2;
  }
  core::Flags args(argc, argv);
  const std::string host = args.ArgText(0);
  const int port = args.ArgNumber<int>(1, 0, 1, 65535);
  const double secs = args.ArgNumber<double>(2, 1.0, 0.01, 3600);
  const int callers = args.ArgNumber<int>(3, 64, 1, 4096);
  const int rounds = args.ArgNumber<int>(4, 5, 1, 1000);
  if (!args.Done()) {
    std::fprintf(stderr, "%s\n", args.Error().c_str());
    return 2;
  }
  const std::chrono::duration<double> duration(secs);

  propsrv::Conn(host, port, 0);
  // Each caller keeps its own copy of the user. IDs start at 10000 here and at 20000 and 30000 for
  // the minimal clients; with at most 4096 callers the ranges do not overlap.
  auto service_caller = [](int i) {
    pb::User user;
    user.ID = 10000 + static_cast<uint32_t>(i);
    return [user] { return propsrv::OpDataXX(user, "promoter", kProps, kExt, 0); };
  };

  // Warm-up: pools, map nodes, thread-local waiters, handler queues.
  Run(callers, std::chrono::seconds(1), service_caller);
  // Threads are made and joined by the harness itself: what that allocates is not the call's.
  const uint64_t harness_before = g_allocs.load();
  // A run of zero length with a callable that does nothing: what it allocates is the cost of Run
  // itself with this many threads, taken off each service round below.
  Run(callers, std::chrono::milliseconds(0), [](int) { return [] { return true; }; });
  const uint64_t harness_allocs = g_allocs.load() - harness_before;

  // The reference clients stay connected across rounds.
  std::vector<std::shared_ptr<MinimalClient>> one{
      std::make_shared<MinimalClient>(host, port, 20000)};
  // One client per caller index, connected here so that connecting falls outside the timed runs.
  std::vector<std::shared_ptr<MinimalClient>> many;
  for (int i = 0; i < callers; ++i) {
    many.push_back(std::make_shared<MinimalClient>(host, port, 30000 + static_cast<uint32_t>(i)));
  }
  // The returned factory keeps a reference to the set and hands out raw pointers, so the set must
  // outlive the run and hold at least as many clients as there are callers: one for minimal,
  // callers for minimal64.
  auto minimal_caller = [](std::vector<std::shared_ptr<MinimalClient>>& set) {
    return [&set](int i) {
      MinimalClient* c = set[static_cast<size_t>(i)].get();
      return [c] { return c->Call(); };
    };
  };

  // The three modes take turns, round after round, so that a change in the machine's load
  // affects them alike; each round gives its own ratio.
  Figures service, minimal, minimal64;
  uint64_t service_allocs = 0;
  std::vector<double> ratios;
  std::printf("callers=%d rounds=%d seconds-per-mode-per-round=%.1f\n", callers, rounds, secs);
  for (int r = 0; r < rounds; ++r) {
    // The two readings enclose the service run alone, so what the minimal clients allocate is left
    // out.
    const uint64_t before = g_allocs.load();
    Figures s = Run(callers, duration, service_caller);
    const uint64_t used = g_allocs.load() - before;
    // The subtraction is unsigned: with 300 used and 310 for the harness it would wrap to a huge
    // number, so such a round adds 0.
    service_allocs += used > harness_allocs ? used - harness_allocs : 0;
    Figures m = Run(1, duration, minimal_caller(one));
    Figures m64 = Run(callers, duration, minimal_caller(many));
    const double ratio = m64.Rate() > 0 ? s.Rate() / m64.Rate() : 0;
    ratios.push_back(ratio);
    std::printf(
        "round %d: service=%.0f minimal=%.0f minimal64=%.0f calls/s  service/minimal64=%.2f\n",
        r + 1, s.Rate(), m.Rate(), m64.Rate(), ratio);
    // Pairs each running total with this round's figures of the same mode by comparing addresses.
    for (auto* acc : {&service, &minimal, &minimal64}) {
      const Figures& f = acc == &service ? s : acc == &minimal ? m : m64;
      acc->calls += f.calls;
      acc->failures += f.failures;
      acc->seconds += f.seconds;
    }
  }
  // Comes after the last service call of the last round; the lines below only print what has been
  // gathered.
  prop::ShutdownClient();

  Print("service", service);
  Print("minimal", minimal);
  Print("minimal64", minimal64);
  // The overall ratio weighs all rounds together, while the median is less moved by one disturbed
  // round, so both are printed.
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "ratio service/minimal64: overall=%.2f median-of-rounds=%.2f (goal >= 0.70); "
      "service/minimal=%.2f\n",
      minimal64.Rate() > 0 ? service.Rate() / minimal64.Rate() : 0, ratios[ratios.size() / 2],
      minimal.Rate() > 0 ? service.Rate() / minimal.Rate() : 0);
  std::printf("allocations per service call once warm: %.4f (%llu over %llu calls)\n",
              service.calls ? double(service_allocs) / double(service.calls) : 0,
              static_cast<unsigned long long>(service_allocs),
              static_cast<unsigned long long>(service.calls));
  return 0;
}
