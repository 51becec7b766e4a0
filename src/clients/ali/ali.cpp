#include "clients/ali/ali.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "clients/ali/producer.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/json.h"
#include "core/logs.h"
#include "core/process_wide.h"
#include "core/text.h"

namespace ali {

namespace {

// OpenSSL is initialised before the holder below is made, so that when a process that ran a
// producer returns from main, the holder (and the producers' threads) ends before OpenSSL's
// own clean-up runs: exit handlers run in the reverse order of their registration. (A flag is
// needed: with none the call returns before registering anything.)
[[maybe_unused]] const int kOpenSslFirst =
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

// The kept producer. A replaced one is closed by its replacement (it sends what it holds, up
// to kReplacedDrain, and its threads end) and freed once no SendLog still holds it.
core::ProcessWide<Producer> g_producer;
constexpr std::chrono::seconds kReplacedDrain{2};

std::atomic<uint64_t> g_refused{0};  // records SendLog could not queue

}  // namespace

void StartProducerWithOptions(const ProducerOptions& options) {
  const config::EntityAliLog section = config::GetAlilog();
  if (section.Endpoint.empty()) return;
  auto producer = std::make_shared<Producer>(
      section.Endpoint, Credentials{section.AccessKeyID, section.AccessKeySecret, ""}, options);
  core::ConsoleLine(stderr, text::Sprintf("Initializing alilog Producer .... %+v \n", section));
  if (core::Error err = producer->Start()) {
    core::ConsoleLine(stderr, text::Sprintf("alilog Producer start failed: %v", err));
    return;
  }
  if (std::shared_ptr<Producer> previous = g_producer.Set(std::move(producer))) {
    previous->Close(kReplacedDrain);
  }
}

void StartProducer() { StartProducerWithOptions(ProducerOptions{}); }

void SendLog(const std::string& logstore, const std::string& source,
             const std::map<std::string, std::string>& fields) {
  auto producer = g_producer.Get();
  if (!producer) return;
  const config::EntityAliLog section = config::GetAlilog();
  const Route route{section.Project, logstore, section.Topic, source, ""};
  const auto time = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()).count());
  for (;;) {
    core::Error err = producer->Send(route, time, fields);
    if (!err) return;
    // A producer replaced while this call held it: the record goes to its successor.
    if (err.Is(Producer::ErrClosed())) {
      if (auto current = g_producer.Get(); current && current.get() != producer.get()) {
        producer = std::move(current);
        continue;
      }
    }
    core::ConsoleLine(stderr,
                      text::Sprintf("SendLog table:%v err:%v alilog:%+v", logstore, err, section));
    // The record is lost to the log service: the service log keeps it for reconciliation.
    logs::Errorf("alilog record dropped: logstore:%s source:%s time:%d fields:%s err:%v", logstore,
                 source, time, core::json::Marshal(fields), err);
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
}

Stats GetStats() {
  Stats s;
  s.refused_records = g_refused.load(std::memory_order_relaxed);
  std::shared_ptr<Producer> producer = g_producer.Shared();
  if (!producer) return s;
  const Producer::Stats p = producer->GetStats();
  s.running = true;
  s.buffered_bytes = p.buffered_bytes;
  s.logs_sent = p.logs_sent;
  s.logs_dropped = p.logs_dropped;
  s.failed_attempts = p.failed_attempts;
  return s;
}

core::Error Flush(std::chrono::milliseconds limit) {
  std::shared_ptr<Producer> producer = g_producer.Shared();
  if (!producer) return {};
  return producer->Flush(limit);
}

}  // namespace ali
