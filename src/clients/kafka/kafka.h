// Event publishing to Kafka: one synchronous producer for the process, made on first use.
//
//   kafka::SendMessage(config::GetKafka().TopicOpCard, body);  // waits for the broker's answer
//   ...
//   core::Error err = kafka::Flush(std::chrono::seconds(5));    // before a graceful stop
//
// SendMessage sends one keyless message (a null key, so the partition is chosen at random) and
// blocks its caller until that message's own delivery report arrives, at most about
// kMessageTimeout plus one second (plus up to one second the first time a topic is used, to
// learn its partitions). Failures are written as dated lines on standard error; the caller is
// not told. The first call makes the producer (GetKafkaProducer), which waits up to
// kMessageTimeout for a broker to answer; a failed creation writes its error line, sends
// nothing, and the next call tries again.
//
// Threads: everything here is thread-safe. Concurrent callers do not wait for each other's
// messages: each waits on its own delivery report, which the producer's one poll thread hands
// over. Creation is done by one caller at a time; the others wait for it.
//
// Lifetime: the process-wide producer lives until the process ends (ResetForTest aside).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kafka {

// The longest a message may wait for its delivery (librdkafka's message.timeout.ms).
extern const std::chrono::milliseconds kMessageTimeout;

// A synchronous producer on librdkafka: one handle and the poll thread that serves its delivery
// reports. Thread-safe. Close (or the destructor) waits for sends in progress, then stops the
// poll thread and drops messages still queued.
class Producer {
 public:
  class Impl;
  explicit Producer(std::unique_ptr<Impl> impl);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Sends one message with the given key (null: no key) and waits for its delivery report.
  // Errors: the client's text for a message refused at once (too large, queue full) or reported
  // failed (timed out, refused by the broker after the retries).
  core::Error Send(const std::string& topic, const std::string& value,
                   const std::string* key = nullptr);

  // Waits up to `limit` until every message sent so far has its delivery report.
  core::Error Flush(std::chrono::milliseconds limit);

  // Stops the producer: later Sends return an error. Idempotent.
  void Close();

  // Messages sent and still without their delivery report.
  int64_t InFlight() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes a synchronous producer on the `kafka` section's brokers with the service's settings and
// checks that a broker answers. Errors: "kafka producer config invalidate. err: %s" when the
// client refuses a setting; "kafak producer create fail. err: %s" when the broker list is not
// host:port items, the client cannot be made, or no broker answers in time.
core::Result<std::shared_ptr<Producer>> GetKafkaProducer();

// Sends one keyless message and waits (bounded) for its own delivery report; failures are lines
// on stderr, the caller is not told.
void SendMessage(const std::string& topic, const std::string& value);

// Waits up to `limit` for messages in flight to be delivered (for a graceful stop); an error
// when some were not. No error when no producer was made.
core::Error Flush(std::chrono::milliseconds limit);

// The process-wide producer's figures for the operations port.
struct Stats {
  int64_t in_flight = 0;  // sent, delivery report still to come (the queue's depth)
  uint64_t sent = 0;      // SendMessage calls since the process started
  uint64_t failed = 0;    // of those, refused or reported not delivered
};
Stats GetStats();

// Tests: drops the process-wide producer (stopping it) so the next SendMessage makes a new one.
// Must not run while a SendMessage is in progress.
void ResetForTest();

// Tests: settings applied after the service's own (name → value), for the producers made from
// now on; empty restores the service's settings alone.
void SetSettingsForTest(std::vector<std::pair<std::string, std::string>> overrides);

}  // namespace kafka
