#include "clients/ali/ali.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "clients/ali/producer.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/console.h"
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

// The kept producer. Replaced ones stay alive in the holder (a caller may still hold one)
// and retire: their sender threads end by themselves once what they held is sent.
core::ProcessWide<Producer> g_producer;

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
    previous->Retire();
  }
}

void StartProducer() { StartProducerWithOptions(ProducerOptions{}); }

void SendLog(const std::string& logstore, const std::string& source,
             const std::map<std::string, std::string>& fields) {
  Producer* producer = g_producer.Get();
  if (producer == nullptr) return;
  const config::EntityAliLog section = config::GetAlilog();
  const Route route{section.Project, logstore, section.Topic, source, ""};
  const auto time = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()).count());
  for (;;) {
    core::Error err = producer->Send(route, time, fields);
    if (!err) return;
    // A producer replaced while this call held it: the record goes to its successor.
    if (err.Is(Producer::ErrClosed())) {
      if (Producer* current = g_producer.Get(); current != nullptr && current != producer) {
        producer = current;
        continue;
      }
    }
    core::ConsoleLine(stderr,
                      text::Sprintf("SendLog table:%v err:%v alilog:%+v", logstore, err, section));
    (void)logs::Flush(std::chrono::seconds(2));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

Stats GetStats() {
  Stats s;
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
