// The server: the acceptor, one io_context per I/O thread with its connections' deadline sweep,
// the worker pool that runs routed handlers, and starting and stopping them all.
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/logs.h"
#include "http/connection.h"
#include "http/http.h"
#include "http/resident.h"
#include "http/worker_pool.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using internal::DropStartupPages;

namespace {

int CpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

struct Server::Impl {
  Impl(Options o, const Router& r) : shared(std::move(o), r) {}

  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket, IoThread& owner);
  // Closes the connections past their deadline every `sweep_interval`.
  void Sweep(IoThread& io);
  // After a burst, gives the memory it left free back to the system.
  void GiveBackMemory();
  // At the connection limit: closes the connections kept alive longest without a request, to
  // admit new ones. Returns how many it closes.
  std::size_t EvictIdle();

  ConnectionShared shared;
  const Options& options = shared.options;
  std::chrono::milliseconds sweep_interval{1000};
  std::vector<std::unique_ptr<IoThread>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_retry;
  std::size_t next_io = 0;
  std::atomic<uint16_t> port{0};
  std::atomic<int64_t> last_limit_log{0};
  std::atomic<int64_t> last_accept_log{0};
  std::atomic<int64_t> last_evict_log{0};
  std::atomic<std::size_t> evicted{0};  // since the last line that logged evictions
  // The most connections and workers since memory was last given back (io[0]'s thread only).
  std::size_t connections_high = 0;
  int workers_high = 0;
  int workers_last = 0;  // at the last sweep

  std::mutex mu;
  std::condition_variable stopped_cv;
  bool running = false;
};

void Server::Impl::Sweep(IoThread& t) {
  t.sweep.expires_after(sweep_interval);
  t.sweep.async_wait([this, &t](const beast::error_code& ec) {
    if (ec) return;
    const int64_t now = internal::NowMs();
    {
      std::lock_guard lock(t.mu);
      for (Connection* c = t.head; c != nullptr; c = c->next_) c->Expire(now);
    }
    if (&t == io.front().get()) {
      // A sweep's interval after the start, start-up is over.
      DropStartupPages();
      GiveBackMemory();
    }
    Sweep(t);
  });
}

void Server::Impl::GiveBackMemory() {
  // What a burst leaves behind, the buffers of its connections and the heaps of its workers,
  // sits in the allocator's free lists until trimmed; a steady load never trims.
  // 512 connections (some 2 MiB of buffers) or 32 thread heaps gone are worth a trim.
  constexpr std::size_t kConnectionsGone = 512;
  constexpr int kWorkersGone = 32;
  const std::size_t connections = shared.connections.load(std::memory_order_relaxed);
  const int workers = shared.pool->Workers();
  connections_high = std::max(connections_high, connections);
  workers_high = std::max(workers_high, workers);
  // Trimmed once the burst has settled (no worker retired since the last sweep), not at the
  // first few workers that retire.
  const bool settled = workers == workers_last;
  workers_last = workers;
  if (!settled || (connections_high < connections + kConnectionsGone &&
                   workers_high < workers + kWorkersGone)) {
    return;
  }
  malloc_trim(0);
  connections_high = connections;
  workers_high = workers;
}

std::size_t Server::Impl::EvictIdle() {
  struct Idle {
    int64_t since;
    // Weak: a connection whose last owner let go under the list's lock would deadlock
    // unlinking itself.
    std::weak_ptr<Connection> connection;
    bool operator<(const Idle& o) const { return since < o.since; }
  };
  // The longest idle in a max-heap on the time they went idle, so the one idle the shortest is
  // on top; `want` of them at most.
  std::vector<Idle> oldest;
  std::size_t idle = 0;
  // A batch closes an eighth of the idle ones, 1 to 32 (as nginx drains reusable connections):
  // a flood scans once per batch, and few kept-alive clients lose their connection for it.
  constexpr std::size_t kMaxBatch = 32;
  for (auto& t : io) {
    std::lock_guard lock(t->mu);
    for (Connection* c = t->head; c != nullptr; c = c->next_) {
      const int64_t since = c->IdleSince();
      if (since == internal::kNever) continue;
      ++idle;
      if (oldest.size() == kMaxBatch && since >= oldest.front().since) continue;
      if (oldest.size() == kMaxBatch) {
        std::pop_heap(oldest.begin(), oldest.end());
        oldest.pop_back();
      }
      oldest.push_back({since, c->weak_from_this()});
      std::push_heap(oldest.begin(), oldest.end());
    }
  }
  const std::size_t want = std::clamp<std::size_t>(idle / 8, 1, kMaxBatch);
  std::sort(oldest.begin(), oldest.end());
  std::size_t closed = 0;
  for (auto& victim : oldest) {
    if (closed == want) break;
    auto c = victim.connection.lock();  // null when it has ended meanwhile
    if (!c || !c->Uncount()) continue;
    ++closed;
    asio::io_context& ioc = c->IoContext();
    asio::post(ioc, [c = std::move(c)] { c->Evict(); });
  }
  return closed;
}

void Server::Impl::Accept() {
  IoThread& target = *io[next_io];
  next_io = (next_io + 1) % io.size();
  acceptor->async_accept(target.ioc,
                         [this, &target](const beast::error_code& ec, tcp::socket socket) {
                           OnAccept(ec, std::move(socket), target);
                         });
}

void Server::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket, IoThread& owner) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or a similar passing condition: wait a little, then accept again.
    if (internal::ShouldLog(last_accept_log)) {
      logs::Errorf("http: accept error: %s", ec.message());
    }
    accept_retry->expires_after(std::chrono::milliseconds(50));
    accept_retry->async_wait([this](const beast::error_code& wait_ec) {
      if (!wait_ec) Accept();
    });
    return;
  }
  if (shared.connections.load(std::memory_order_relaxed) >= options.max_connections) {
    const std::size_t closed = EvictIdle();
    const std::size_t n = evicted.fetch_add(closed, std::memory_order_relaxed) + closed;
    if (n > 0 && internal::ShouldLog(last_evict_log)) {
      evicted.fetch_sub(n, std::memory_order_relaxed);
      logs::Infof(
          "http: %d connections open, the most allowed; closed %d idle ones to admit "
          "new clients",
          options.max_connections, n);
    }
  }
  if (shared.connections.load(std::memory_order_relaxed) >= options.max_connections) {
    if (internal::ShouldLog(last_limit_log)) {
      logs::Errorf("http: %d connections open, the most allowed; refusing new ones",
                   options.max_connections);
    }
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    // The socket belongs to its I/O thread already; start the connection there.
    connections_high =
        std::max(connections_high, shared.connections.fetch_add(1, std::memory_order_relaxed) + 1);
    asio::post(owner.ioc, [this, &owner, s = std::move(socket)]() mutable {
      std::make_shared<Connection>(std::move(s), owner, shared)->Start();
    });
  }
  Accept();
}

Server::Server(Options options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {}

Server::~Server() { Stop(); }

core::Error Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.running) return core::Error::New("http: server already started");
  }
  const int cpus = CpusAvailable();
  const int io_threads = s.options.io_threads > 0 ? s.options.io_threads : cpus;
  // Process-wide allocator bounds, set here as it is the server that starts up to
  // `max_workers` threads (the default would give them eight arenas per machine CPU).
  // One arena per CPU: no more threads allocate at once, and each arena keeps its top resident.
  mallopt(M_ARENA_MAX, std::max(cpus, 2));
  // Fixed at the default 128 KiB: left dynamic it grows with large frees, and arena tops with it.
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  for (int i = 0; i < io_threads; ++i) s.io.push_back(std::make_unique<IoThread>());
  // A few sweeps per shortest time-out, at most one a second.
  auto shortest =
      std::min({s.options.idle_timeout, s.options.read_timeout, s.options.write_timeout,
                std::chrono::duration_cast<std::chrono::milliseconds>(internal::kLingerTime)});
  s.sweep_interval =
      std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));

  std::string where = (s.options.address == "0.0.0.0" ? std::string() : s.options.address) + ":" +
                      std::to_string(s.options.port);
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    s.acceptor.reset();
    s.io.clear();
    return core::Error::New("listen tcp " + where + ": " + std::string(op) + ": " + ec.message());
  };
  beast::error_code ec;
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return fail("address", ec);
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor = std::make_unique<tcp::acceptor>(s.io[0]->ioc);
  s.acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  s.acceptor->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  s.port = s.acceptor->local_endpoint().port();
  s.accept_retry = std::make_unique<asio::steady_timer>(s.io[0]->ioc);

  const int min_workers = s.options.min_workers > 0 ? s.options.min_workers : io_threads;
  s.shared.pool = std::make_unique<WorkerPool>(min_workers, std::max(s.options.max_workers, 1),
                                               s.options.worker_idle);
  for (auto& t : s.io) s.guards.push_back(asio::make_work_guard(t->ioc));
  s.Accept();
  for (auto& t : s.io) {
    s.Sweep(*t);
    s.threads.emplace_back([&io = t->ioc] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          logs::Errorf("http: I/O thread: %s", e.what());
        }
      }
    });
  }
  std::lock_guard lock(s.mu);
  s.running = true;
  return {};
}

core::Error Server::Serve() {
  if (core::Error err = Start()) return err;
  Wait();
  return {};
}

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->stopped_cv.wait(lock, [&] { return !impl_->running; });
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return;
  }
  // No I/O thread runs after this, so the acceptor and the connections are ours to end.
  for (auto& t : s.io) t->ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.guards.clear();
  beast::error_code ignored;
  s.acceptor->close(ignored);
  // A worker waiting for a connection's next request stops waiting.
  for (auto& t : s.io) {
    std::lock_guard lock(t->mu);
    for (Connection* c = t->head; c != nullptr; c = c->next_) c->ShutDown();
  }
  // Running handlers finish; their answers are dropped with the io_contexts below.
  s.shared.pool->Stop();
  s.accept_retry.reset();
  s.acceptor.reset();
  s.io.clear();  // destroys the pending operations and with them every connection
  s.shared.pool.reset();
  {
    std::lock_guard lock(s.mu);
    s.running = false;
  }
  s.stopped_cv.notify_all();
}

bool Server::Drain(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return true;
  }
  const auto deadline = core::SteadyNow() + grace;
  s.shared.draining.store(true);
  // The acceptor and the connections are used on their I/O threads: close and drain there.
  asio::post(s.io[0]->ioc, [&s] {
    beast::error_code ignored;
    s.acceptor->close(ignored);
  });
  for (auto& t : s.io) {
    asio::post(t->ioc, [&t = *t] {
      std::lock_guard lock(t.mu);
      for (Connection* c = t.head; c != nullptr; c = c->next_) c->Drain();
    });
  }
  while (s.shared.connections.load() > 0) {
    if (core::SteadyNow() >= deadline) {
      logs::Errorf("http: %d connections still serving after the grace of %dms",
                   s.shared.connections.load(), grace.count());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

uint16_t Server::Port() const { return impl_->port.load(); }

}  // namespace http
