// The metrics: the admin requests' sharded counts, the registry's families for the peers' calls,
// and the readings taken at each scrape.
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>

#include "ops/ops.h"

namespace ops {

namespace {

// Latency buckets in seconds: from a cached answer (a millisecond) to a dissolution (one second
// of waiting plus its transaction) and a peer's time-out.
const prometheus::Histogram::BucketBoundaries& Buckets() {
  // Inclusive upper bounds in ascending order, in seconds. An observation of 0.03 lands in the
  // 0.05 bucket, and one above 30 in the +Inf bucket the library adds itself.
  static const prometheus::Histogram::BucketBoundaries b{
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  return b;
}

constexpr std::string_view kOther = "other";
constexpr unsigned kStatuses = 600;  // HTTP statuses are below 600; others count as 0

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The metrics whose sink core::ReportPeerCall calls.
std::atomic<Metrics*> sink_target{nullptr};

// A plain function, so the instance is found through sink_target. With no target set the call goes
// uncounted. The acquire load pairs with the release store in InstallPeerCallSink.
void PeerCallSink(std::string_view peer, core::CallResult result, std::chrono::nanoseconds took) {
  if (Metrics* m = sink_target.load(std::memory_order_acquire)) {
    m->ObservePeerCall(peer, result, took);
  }
}

// The admin requests' counters and histograms, kept in shards: each thread that observes writes
// to a shard of its own (relaxed atomic adds on lines no other thread writes, unless more
// threads than shards observe), and a scrape sums the shards. No lock and no label lookup per
// request.
class RequestStats {
 public:
  // 32 shards: the I/O threads of a 15-CPU machine and a busy worker pool's most active
  // threads each get one of their own; a shard is some 4 KiB for the route table.
  static constexpr std::size_t kShards = 32;
  // Statuses a route answers with are few (200, 404, 413, 503...): the first eight seen per route
  // get a slot of their own in each shard, any further one counts under its route's overflow map.
  static constexpr std::size_t kStatusSlots = 8;
  static constexpr std::size_t kBuckets = 15;  // Buckets() and +Inf

  explicit RequestStats(std::size_t routes) {
    for (auto& shard : shards_) shard = std::make_unique<Shard>(routes);
    statuses_ = std::make_unique<StatusKeys[]>(routes);
    overflow_.resize(routes);
  }

  void Observe(std::size_t route, unsigned status, std::chrono::nanoseconds took) {
    Shard& shard = *shards_[ShardIndex()];
    Series& s = shard.series[route];
    const int slot = StatusSlot(route, status);
    if (slot >= 0) {
      s.by_status[slot].fetch_add(1, std::memory_order_relaxed);
    } else {
      std::lock_guard lock(overflow_mu_);
      ++overflow_[route][status];
    }
    const double seconds = Seconds(took);
    const auto& bounds = Buckets();
    const std::size_t bucket =
        std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin();
    s.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    s.sum_ns.fetch_add(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)),
                       std::memory_order_relaxed);
  }

  // The summed counts of one route: by status, and per bucket (not cumulative), the sum.
  struct Totals {
    std::map<unsigned, uint64_t> by_status;
    std::array<uint64_t, kBuckets> buckets{};
    double sum = 0;
  };
  Totals Sum(std::size_t route) const {
    Totals t;
    uint64_t sum_ns = 0;
    const StatusKeys& keys = statuses_[route];
    for (const auto& shard : shards_) {
      const Series& s = shard->series[route];
      for (std::size_t i = 0; i < kStatusSlots; ++i) {
        const unsigned status = keys[i].load(std::memory_order_acquire);
        const uint64_t n = s.by_status[i].load(std::memory_order_relaxed);
        if (status != kFree && n > 0) t.by_status[status] += n;
      }
      for (std::size_t b = 0; b < kBuckets; ++b) {
        t.buckets[b] += s.buckets[b].load(std::memory_order_relaxed);
      }
      sum_ns += s.sum_ns.load(std::memory_order_relaxed);
    }
    {
      std::lock_guard lock(overflow_mu_);
      for (const auto& [status, n] : overflow_[route]) t.by_status[status] += n;
    }
    t.sum = static_cast<double>(sum_ns) / 1e9;
    return t;
  }

 private:
  static constexpr unsigned kFree = ~0u;
  using StatusKeys = std::array<std::atomic<unsigned>, kStatusSlots>;

  // A route's counts in one shard, on cache lines of its own.
  struct alignas(64) Series {
    std::array<std::atomic<uint64_t>, kStatusSlots> by_status{};
    std::array<std::atomic<uint64_t>, kBuckets> buckets{};
    std::atomic<uint64_t> sum_ns{0};
  };
  struct Shard {
    explicit Shard(std::size_t routes) : series(routes) {}
    std::vector<Series> series;
  };

  static std::size_t ShardIndex() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return index;
  }

  // The slot of `status` in its route's keys (claimed on first use); -1 when all are taken.
  int StatusSlot(std::size_t route, unsigned status) {
    StatusKeys& keys = statuses_[route];
    for (std::size_t i = 0; i < kStatusSlots; ++i) {
      unsigned seen = keys[i].load(std::memory_order_acquire);
      if (seen == status) return static_cast<int>(i);
      if (seen == kFree) {
        if (keys[i].compare_exchange_strong(seen, status, std::memory_order_acq_rel) ||
            seen == status) {
          return static_cast<int>(i);
        }
      }
    }
    return -1;
  }

  std::array<std::unique_ptr<Shard>, kShards> shards_;
  std::unique_ptr<StatusKeys[]> statuses_;  // one per route, shared by the shards
  mutable std::mutex overflow_mu_;
  std::vector<std::map<unsigned, uint64_t>> overflow_;  // overflow_mu_
};

}  // namespace

struct Metrics::Impl {
  struct Reading {
    std::string name, help;
    Kind kind;
    std::function<std::vector<Value>()> read;
  };

  std::size_t RouteOf(std::string_view path) const {
    auto it = route_index.find(path);
    return it == route_index.end() ? 0 : it->second;
  }

  // club_http_requests_total and club_http_request_duration_seconds from the shards.
  void CollectRequests(std::vector<prometheus::MetricFamily>& out) const;

  std::vector<std::string> labels;                              // [0] is "other"
  std::map<std::string, std::size_t, std::less<>> route_index;  // path → labels index; fixed
  std::unique_ptr<RequestStats> requests;

  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>* peer_calls = nullptr;
  prometheus::Family<prometheus::Histogram>* peer_latency = nullptr;

  std::mutex readings_mu;
  std::vector<Reading> readings;  // readings_mu
};

void Metrics::Impl::CollectRequests(std::vector<prometheus::MetricFamily>& out) const {
  prometheus::MetricFamily counts;
  counts.name = "club_http_requests_total";
  counts.help = "Admin requests answered, by route and HTTP status.";
  counts.type = prometheus::MetricType::Counter;
  prometheus::MetricFamily latency;
  latency.name = "club_http_request_duration_seconds";
  latency.help = "Time from a request's arrival to its answer, by route.";
  latency.type = prometheus::MetricType::Histogram;
  const auto& bounds = Buckets();
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const RequestStats::Totals t = requests->Sum(r);
    for (const auto& [status, n] : t.by_status) {
      prometheus::ClientMetric m;
      m.label = {{"route", labels[r]}, {"status", std::to_string(status)}};
      m.counter.value = static_cast<double>(n);
      counts.metric.push_back(std::move(m));
    }
    prometheus::ClientMetric m;
    m.label = {{"route", labels[r]}};
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b < RequestStats::kBuckets; ++b) {
      cumulative += t.buckets[b];
      prometheus::ClientMetric::Bucket bucket;
      bucket.cumulative_count = cumulative;
      bucket.upper_bound = b < bounds.size() ? bounds[b] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back(bucket);
    }
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = t.sum;
    latency.metric.push_back(std::move(m));
  }
  out.push_back(std::move(counts));
  out.push_back(std::move(latency));
}

Metrics::Metrics(const std::vector<std::string>& route_list) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.peer_calls = &prometheus::BuildCounter()
                      .Name("club_peer_calls_total")
                      .Help(
                          "Calls to the platform's peers, by peer and result (ok, error, "
                          "timeout).")
                      .Register(*m.registry);
  m.peer_latency = &prometheus::BuildHistogram()
                        .Name("club_peer_call_duration_seconds")
                        .Help("Time of a call to a peer, by peer.")
                        .Register(*m.registry);
  m.labels.emplace_back(kOther);
  for (const std::string& route : route_list) {
    // "METHOD path": the path is the label.
    const std::size_t blank = route.find(' ');
    std::string path = blank == std::string::npos ? route : route.substr(blank + 1);
    if (m.route_index.count(path)) continue;
    m.route_index.emplace(path, m.labels.size());
    m.labels.push_back(std::move(path));
  }
  m.requests = std::make_unique<RequestStats>(m.labels.size());
}

Metrics::~Metrics() {
  Metrics* self = this;
  // Clears the target only if it is still this instance, so destroying an older Metrics leaves a
  // newer one installed. On failure the exchange overwrites its first argument, hence the local
  // copy.
  sink_target.compare_exchange_strong(self, nullptr);
}

void Metrics::ObserveRequest(std::string_view path, unsigned status,
                             std::chrono::nanoseconds took) {
  impl_->requests->Observe(impl_->RouteOf(path), status < kStatuses ? status : 0, took);
}

http::Observer Metrics::Observer() {
  return [this](const http::Context& c, std::chrono::nanoseconds took) {
    ObserveRequest(c.Path(), c.Status(), took);
  };
}

void Metrics::ObservePeerCall(std::string_view peer, core::CallResult result,
                              std::chrono::nanoseconds took) {
  const std::string name(peer);
  // Peers are not known in advance, so both series are looked up by label on each call; Add
  // returns the existing one when the labels match.
  impl_->peer_calls->Add({{"peer", name}, {"result", std::string(core::CallResultName(result))}})
      .Increment();
  impl_->peer_latency->Add({{"peer", name}}, Buckets()).Observe(Seconds(took));
}

void Metrics::InstallPeerCallSink() {
  // The target is set before the sink is registered, so the first reported call already finds it.
  sink_target.store(this, std::memory_order_release);
  core::SetPeerCallSink(&PeerCallSink);
}

void Metrics::AddReading(std::string name, std::string help, Kind kind,
                         std::function<std::vector<Value>()> read) {
  std::lock_guard lock(impl_->readings_mu);
  impl_->readings.push_back({std::move(name), std::move(help), kind, std::move(read)});
}

std::string Metrics::Text() const {
  std::vector<prometheus::MetricFamily> families;
  impl_->CollectRequests(families);
  for (auto& f : impl_->registry->Collect()) families.push_back(std::move(f));
  std::lock_guard lock(impl_->readings_mu);
  for (const Impl::Reading& r : impl_->readings) {
    prometheus::MetricFamily f;
    f.name = r.name;
    f.help = r.help;
    f.type =
        r.kind == Kind::kGauge ? prometheus::MetricType::Gauge : prometheus::MetricType::Counter;
    for (const Value& v : r.read()) {
      prometheus::ClientMetric m;
      for (const auto& [k, val] : v.labels) m.label.push_back({k, val});
      if (r.kind == Kind::kGauge) {
        m.gauge.value = v.value;
      } else {
        m.counter.value = v.value;
      }
      f.metric.push_back(std::move(m));
    }
    families.push_back(std::move(f));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace ops
