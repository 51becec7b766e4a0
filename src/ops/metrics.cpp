// The metrics: the registry's families, the per-route cache that keeps the request path free of
// the registry's lock, and the readings taken at each scrape.
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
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

}  // namespace

// The constructor fills routes and route_index and nothing changes their shape afterwards, so
// request threads read them without a lock. What still changes under traffic is the atomic
// by_status slots; readings has its own mutex.
struct Metrics::Impl {
  // One route's series: its histogram, and its counters by status, made on first use.
  struct Route {
    std::string label;
    // Points into request_latency, which owns the histogram, so it stays valid as long as the
    // registry does.
    prometheus::Histogram* latency = nullptr;
    std::array<std::atomic<prometheus::Counter*>, kStatuses> by_status{};
  };

  struct Reading {
    std::string name, help;
    Kind kind;
    std::function<std::vector<Value>()> read;
  };

  // The transparent comparator (std::less<>) lets find take the string_view without building a
  // string for each request. An unknown path falls back to index 0.
  Route& RouteOf(std::string_view path) {
    auto it = route_index.find(path);
    return *routes[it == route_index.end() ? 0 : it->second];
  }

  prometheus::Counter& StatusCounter(Route& r, unsigned status) {
    // Status 404 uses slot 404; 600 or 999 goes to slot 0 and is reported as status "0". The clamp
    // also keeps the index inside by_status.
    const unsigned slot = status < kStatuses ? status : 0;
    prometheus::Counter* c = r.by_status[slot].load(std::memory_order_acquire);
    if (c == nullptr) {
      // Family::Add gives the same counter for the same labels, so a race makes no duplicate.
      c = &requests->Add({{"route", r.label}, {"status", std::to_string(slot)}});
      // Release pairs with the acquire load above: a thread that sees the pointer also sees the
      // finished counter.
      r.by_status[slot].store(c, std::memory_order_release);
    }
    return *c;
  }

  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>* requests = nullptr;
  prometheus::Family<prometheus::Histogram>* request_latency = nullptr;
  prometheus::Family<prometheus::Counter>* peer_calls = nullptr;
  prometheus::Family<prometheus::Histogram>* peer_latency = nullptr;
  std::vector<std::unique_ptr<Route>> routes;                   // [0] is "other"
  std::map<std::string, std::size_t, std::less<>> route_index;  // path → routes index; fixed

  std::mutex readings_mu;
  std::vector<Reading> readings;  // readings_mu
};

Metrics::Metrics(const std::vector<std::string>& route_list) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.requests = &prometheus::BuildCounter()
                    .Name("club_http_requests_total")
                    .Help("Admin requests answered, by route and HTTP status.")
                    .Register(*m.registry);
  m.request_latency = &prometheus::BuildHistogram()
                           .Name("club_http_request_duration_seconds")
                           .Help("Time from a request's arrival to its answer, by route.")
                           .Register(*m.registry);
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
  auto add_route = [&](std::string label) {
    auto r = std::make_unique<Impl::Route>();
    r->label = std::move(label);
    // The histogram is made at start-up, so ObserveRequest never has to go through the family for
    // it.
    r->latency = &m.request_latency->Add({{"route", r->label}}, Buckets());
    m.routes.push_back(std::move(r));
  };
  // Has to be added first, because RouteOf uses index 0 for paths it does not know.
  add_route(std::string(kOther));
  for (const std::string& route : route_list) {
    // "METHOD path": the path is the label.
    const std::size_t blank = route.find(' ');
    // "GET /a" has its blank at 3, so the label is "/a"; a route without a blank is used whole.
    std::string path = blank == std::string::npos ? route : route.substr(blank + 1);
    // Two methods on one path share a single series, so the second is skipped.
    if (m.route_index.count(path)) continue;
    // The size before add_route is the index the new route will get. The path is copied here
    // because the next line moves it.
    m.route_index.emplace(path, m.routes.size());
    add_route(std::move(path));
  }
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
  Impl::Route& r = impl_->RouteOf(path);
  impl_->StatusCounter(r, status).Increment();
  r.latency->Observe(Seconds(took));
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
  std::vector<prometheus::MetricFamily> families = impl_->registry->Collect();
  // Held while the read callbacks run, so scrapes take turns here, and a callback must not call
  // AddReading or Text on the same Metrics: the mutex is not recursive.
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
      // The serializer picks the member to print by the family's type, so the value must go into
      // the one matching f.type.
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
