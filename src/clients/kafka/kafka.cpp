#include "clients/kafka/kafka.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/peer_calls.h"
#include "core/process_wide.h"
#include "core/text.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void club_kafka_tsan_threads();  // tsan_threads.c
#endif

namespace kafka {

// Ten seconds, the request time-out: a broker that answers within its own time limit is waited
// for, while the dissolution transaction that waits here holds its row lock far less than
// InnoDB's 50 s lock-wait time-out.
const std::chrono::milliseconds kMessageTimeout{10000};

namespace {

// The failures of a send that are time-outs, each one error with the client's own text, so
// that callers tell a time-out by identity.
const core::Error kNoReport = core::Error::New("no delivery report in time");

const core::Error* TimeoutError(RdKafka::ErrorCode code) {
  static const std::map<RdKafka::ErrorCode, core::Error> kTimeouts = [] {
    std::map<RdKafka::ErrorCode, core::Error> m;
    for (RdKafka::ErrorCode c : {RdKafka::ERR__MSG_TIMED_OUT, RdKafka::ERR__TIMED_OUT,
                                 RdKafka::ERR__TIMED_OUT_QUEUE, RdKafka::ERR_REQUEST_TIMED_OUT}) {
      m.emplace(c, core::Error::New(RdKafka::err2str(c)));
    }
    return m;
  }();
  const auto it = kTimeouts.find(code);
  return it == kTimeouts.end() ? nullptr : &it->second;
}

bool IsTimeout(const core::Error& err) {
  if (err.Is(kNoReport)) return true;
  for (RdKafka::ErrorCode c : {RdKafka::ERR__MSG_TIMED_OUT, RdKafka::ERR__TIMED_OUT,
                               RdKafka::ERR__TIMED_OUT_QUEUE, RdKafka::ERR_REQUEST_TIMED_OUT}) {
    if (err.Is(*TimeoutError(c))) return true;
  }
  return false;
}

// How much later than kMessageTimeout a caller gives up waiting for a delivery report. The
// client reports every message (its expiry runs on a 1 s tick and, with a broker down, after a
// reconnect back-off of at most 1 s), so this only guards against a report that never comes.
constexpr std::chrono::milliseconds kReportSlack{3000};

// The first send to a topic asks for its metadata first; without it the client waits for its
// 1 s refresh tick before it knows the partitions.
constexpr int kTopicWarmUpMs = 1000;

// The producer settings, in the client library's names.
const std::vector<std::pair<std::string, std::string>>& ServiceSettings() {
  static const std::vector<std::pair<std::string, std::string>> kSettings = {
      {"security.protocol", "plaintext"},
      {"request.required.acks", "1"},  // the partition leader's acknowledgement
      {"request.timeout.ms", "10000"},
      // FNV-1a of the key; a message without a key goes to a random partition. Sticky
      // partitioning off, or keyless messages stick to one partition for a while.
      {"partitioner", "fnv1a_random"},
      {"sticky.partitioning.linger.ms", "0"},
      {"linger.ms", "0"},  // a synchronous caller would otherwise wait 5 ms for a batch
      {"compression.codec", "none"},
      {"message.send.max.retries", "3"},
      {"retry.backoff.ms", "100"},
      {"message.max.bytes", "1000000"},  // the whole message with its framing
      {"socket.timeout.ms", "30000"},
      {"socket.connection.setup.timeout.ms", "30000"},
      {"topic.metadata.refresh.interval.ms", "600000"},
      {"topic.metadata.refresh.fast.interval.ms", "250"},
      // Negotiate the protocol version; a broker too old to negotiate speaks 0.8.2.0's.
      {"api.version.request", "true"},
      {"broker.version.fallback", "0.8.2.0"},
      {"message.timeout.ms", std::to_string(kMessageTimeout.count())},
      // A leader that goes away is noticed between reconnect attempts; keeping them at most 1 s
      // apart keeps a failing send close to message.timeout.ms.
      {"reconnect.backoff.max.ms", "1000"},
  };
  return kSettings;
}

std::mutex g_overrides_mu;
std::vector<std::pair<std::string, std::string>> g_overrides;  // g_overrides_mu

// "host:port" with a port of 1..65535; an IPv6 host in brackets.
bool ValidBroker(std::string_view broker) {
  size_t colon = broker.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == broker.size()) return false;
  std::string_view host = broker.substr(0, colon);
  std::string_view port = broker.substr(colon + 1);
  if (host.find(':') != std::string_view::npos &&
      !(host.size() > 2 && host.front() == '[' && host.back() == ']')) {
    return false;
  }
  for (char c : host) {
    if (c == ',' || c == ' ' || c == '\t' || c == '/') return false;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// What a caller waits on: filled by the delivery report, shared with it so that a caller who
// stops waiting leaves the report a live place to write.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // mu
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  std::string errstr;
};

}  // namespace

class Producer::Impl : public RdKafka::DeliveryReportCb, public RdKafka::EventCb {
 public:
  ~Impl() override { Close(); }

  // Makes the handle from `conf` (whose callbacks must point at this) and starts the poll thread.
  core::Error Open(RdKafka::Conf& conf) {
    std::string errstr;
    handle_.reset(RdKafka::Producer::create(&conf, errstr));
    if (!handle_) return core::Error::New(errstr);
    poller_ = std::thread([this] { PollLoop(); });
    return {};
  }

  // Waits until a broker answers a metadata request, up to `limit`; fails early once the client
  // reports every broker down.
  core::Error Probe(std::chrono::milliseconds limit) {
    const auto deadline = core::SteadyNow() + limit;
    RdKafka::ErrorCode err = RdKafka::ERR__TIMED_OUT;
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::SteadyNow());
      if (left.count() <= 0) break;
      RdKafka::Metadata* md = nullptr;
      err = handle_->metadata(false, nullptr, &md,
                              static_cast<int>(std::min<int64_t>(left.count(), 100)));
      delete md;
      if (err == RdKafka::ERR_NO_ERROR) return {};
      std::lock_guard lock(events_mu_);
      if (all_down_) return core::Error::New(down_text_);
    }
    return core::Error::New(RdKafka::err2str(err));
  }

  core::Error Send(const std::string& topic, const std::string& value, const std::string* key) {
    std::shared_lock running(close_mu_);
    if (!handle_) return core::Error::New("kafka producer closed");
    WarmUp(topic);
    auto pending = std::make_shared<Pending>();
    auto* holder = new std::shared_ptr<Pending>(pending);  // the delivery report deletes it
    {
      std::lock_guard lock(flight_mu_);
      ++in_flight_;
    }
    RdKafka::ErrorCode err =
        handle_->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                         const_cast<char*>(value.data()), value.size(), key ? key->data() : nullptr,
                         key ? key->size() : 0, 0, holder);
    if (err != RdKafka::ERR_NO_ERROR) {
      delete holder;
      Delivered();
      if (const core::Error* timeout = TimeoutError(err)) return *timeout;
      return core::Error::New(RdKafka::err2str(err));
    }
    std::unique_lock lock(pending->mu);
    if (!core::WaitFor(pending->cv, lock, kMessageTimeout + kReportSlack,
                       [&] { return pending->done; })) {
      return kNoReport;
    }
    if (pending->err == RdKafka::ERR_NO_ERROR) return {};
    const core::Error* timeout = TimeoutError(pending->err);
    if (timeout != nullptr && timeout->Text() == pending->errstr) return *timeout;
    return core::Error::New(pending->errstr);
  }

  core::Error Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(flight_mu_);
    if (core::WaitFor(flight_cv_, lock, limit, [&] { return in_flight_ == 0; })) return {};
    return core::Error::New(text::Sprintf("kafka flush: %d message(s) not delivered within %v ms",
                                          in_flight_, static_cast<int64_t>(limit.count())));
  }

  int64_t InFlight() {
    std::lock_guard lock(flight_mu_);
    return in_flight_;
  }

  void Close() {
    std::unique_lock running(close_mu_);
    if (!handle_) return;
    // Queued and in-flight messages are dropped; serving their reports (ERR__PURGE_QUEUE,
    // ERR__PURGE_INFLIGHT) frees their holders.
    handle_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    stop_.store(true);
    poller_.join();
    (void)handle_->flush(1000);
    topics_.clear();
    handle_.reset();
  }

 private:
  void PollLoop() {
    while (!stop_.load()) handle_->poll(100);
  }

  // Asks once per topic for its partitions, so the first send need not wait for the refresh.
  void WarmUp(const std::string& topic) {
    {
      std::lock_guard lock(topics_mu_);
      if (topics_.count(topic)) return;
    }
    std::string errstr;
    std::unique_ptr<RdKafka::Topic> handle(
        RdKafka::Topic::create(handle_.get(), topic, nullptr, errstr));
    if (handle) {
      RdKafka::Metadata* md = nullptr;
      (void)handle_->metadata(false, handle.get(), &md, kTopicWarmUpMs);
      delete md;
    }
    std::lock_guard lock(topics_mu_);
    topics_.emplace(topic, std::move(handle));
  }

  void Delivered() {
    std::lock_guard lock(flight_mu_);
    if (--in_flight_ == 0) flight_cv_.notify_all();
  }

  // On the poll thread.
  void dr_cb(RdKafka::Message& message) override {
    auto* holder = static_cast<std::shared_ptr<Pending>*>(message.msg_opaque());
    if (holder == nullptr) return;
    Pending& p = **holder;
    {
      std::lock_guard lock(p.mu);
      p.err = message.err();
      if (p.err != RdKafka::ERR_NO_ERROR) p.errstr = message.errstr();
      p.done = true;
    }
    p.cv.notify_one();  // after unlocking, so the waiter does not wake into a held lock
    delete holder;      // the holder kept `p` alive until here
    Delivered();
  }

  // On the poll thread (errors) or on the client's own threads (log lines).
  void event_cb(RdKafka::Event& event) override {
    switch (event.type()) {
      case RdKafka::Event::EVENT_ERROR: {
        std::lock_guard lock(events_mu_);
        if (event.err() == RdKafka::ERR__ALL_BROKERS_DOWN) {
          all_down_ = true;
          down_text_ = last_error_.empty() ? event.str() : event.str() + ": " + last_error_;
        } else {
          last_error_ = event.str();
        }
        break;
      }
      case RdKafka::Event::EVENT_LOG:
        if (event.severity() <= RdKafka::Event::EVENT_SEVERITY_WARNING) {
          core::ConsoleLine(stderr, text::Sprintf("kafka %s: %s", event.fac(), event.str()));
        }
        break;
      default:
        break;
    }
  }

  mutable std::shared_mutex close_mu_;  // shared by calls on the handle, unique by Close
  std::unique_ptr<RdKafka::Producer> handle_;
  std::thread poller_;
  std::atomic<bool> stop_{false};

  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  int64_t in_flight_ = 0;  // flight_mu_: produced, no delivery report yet

  std::mutex topics_mu_;
  std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics_;  // topics_mu_: warmed up

  std::mutex events_mu_;
  bool all_down_ = false;   // events_mu_
  std::string down_text_;   // events_mu_
  std::string last_error_;  // events_mu_
};

Producer::Producer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Producer::~Producer() = default;

core::Error Producer::Send(const std::string& topic, const std::string& value,
                           const std::string* key) {
  return impl_->Send(topic, value, key);
}

core::Error Producer::Flush(std::chrono::milliseconds limit) { return impl_->Flush(limit); }

void Producer::Close() { impl_->Close(); }

int64_t Producer::InFlight() const { return impl_->InFlight(); }

core::Result<std::shared_ptr<Producer>> GetKafkaProducer() {
#if defined(__SANITIZE_THREAD__)
  club_kafka_tsan_threads();
#endif
  auto impl = std::make_unique<Producer::Impl>();
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  auto invalid = [&](std::string why) {
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return core::Error::New(text::Sprintf("kafka producer config invalidate. err: %s", why));
  };
  if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(impl.get()), errstr) !=
          RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", static_cast<RdKafka::EventCb*>(impl.get()), errstr) !=
          RdKafka::Conf::CONF_OK) {
    return invalid(errstr);
  }
  std::vector<std::pair<std::string, std::string>> settings = ServiceSettings();
  {
    std::lock_guard lock(g_overrides_mu);
    settings.insert(settings.end(), g_overrides.begin(), g_overrides.end());
  }
  for (const auto& [name, value] : settings) {
    if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) return invalid(errstr);
  }

  auto fail = [](const std::string& why) {
    return core::Error::New(text::Sprintf("kafak producer create fail. err: %s", why));
  };
  std::vector<std::string> brokers = config::GetKafka().Brokers;
  if (brokers.empty()) return fail("no brokers configured");
  std::string bootstrap;
  for (const std::string& broker : brokers) {
    if (!ValidBroker(broker)) return fail(text::Sprintf("broker %q is not host:port", broker));
    if (!bootstrap.empty()) bootstrap += ',';
    bootstrap += broker;
  }
  if (conf->set("bootstrap.servers", bootstrap, errstr) != RdKafka::Conf::CONF_OK) {
    return fail(errstr);
  }
  if (core::Error err = impl->Open(*conf)) return fail(err.Text());
  if (core::Error err = impl->Probe(kMessageTimeout)) return fail(err.Text());
  return std::make_shared<Producer>(std::move(impl));
}

namespace {

core::ProcessWide<Producer, core::KeepReplaced::kYes> g_producer;
std::atomic<uint64_t> g_sent{0};    // SendMessage calls
std::atomic<uint64_t> g_failed{0};  // of those, failed

// One creation at a time. A caller that waited while another caller's attempt failed takes
// that failure as its own rather than trying again behind it, so concurrent first callers
// against brokers that never answer wait for one probe each, not one per caller ahead of them.
std::mutex g_create_mu;
std::atomic<uint64_t> g_attempts{0};  // creations finished without a producer (written under
                                      // g_create_mu)
core::Error g_last_error;             // g_create_mu: the last one's error

// The process-wide producer, made if there is none; an error when it cannot be made.
core::Result<Producer*> CurrentProducer() {
  if (Producer* producer = g_producer.Get().get()) return producer;
  const uint64_t seen = g_attempts.load();
  std::lock_guard lock(g_create_mu);
  if (Producer* producer = g_producer.Get().get()) return producer;
  if (g_attempts.load() != seen) return g_last_error;
  auto made = GetKafkaProducer();
  if (!made) {
    g_last_error = made.error();
    g_attempts.fetch_add(1);
    return made.error();
  }
  Producer* producer = made->get();
  g_producer.Set(std::move(made.value()));
  return producer;
}

}  // namespace

void SendMessage(const std::string& topic, const std::string& value) {
  const core::PeerCallTimer timer("kafka");
  g_sent.fetch_add(1, std::memory_order_relaxed);
  auto producer = CurrentProducer();
  if (!producer) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    timer.Done(core::CallResult::kError);
    core::ConsoleLine(stderr, producer.error().Text());
    return;
  }
  if (core::Error err = (*producer)->Send(topic, value)) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    timer.Done(IsTimeout(err) ? core::CallResult::kTimeout : core::CallResult::kError);
    core::ConsoleLine(stderr, text::Sprintf("kafka SendMessage .... %v \n", err));
    return;
  }
  timer.Done(core::CallResult::kOk);
}

Stats GetStats() {
  Stats s;
  if (auto producer = g_producer.Get()) s.in_flight = producer->InFlight();
  s.sent = g_sent.load(std::memory_order_relaxed);
  s.failed = g_failed.load(std::memory_order_relaxed);
  return s;
}

core::Error Flush(std::chrono::milliseconds limit) {
  auto producer = g_producer.Get();
  return producer ? producer->Flush(limit) : core::Error();
}

void ResetForTest() {
  std::lock_guard lock(g_create_mu);
  if (std::shared_ptr<Producer> previous = g_producer.Set(nullptr)) previous->Close();
}

void SetSettingsForTest(std::vector<std::pair<std::string, std::string>> overrides) {
  std::lock_guard lock(g_overrides_mu);
  g_overrides = std::move(overrides);
}

}  // namespace kafka
