// The log service producer: a bounded buffer of log records, batched per (project, logstore,
// topic, source, shard hash) and sent as PutLogs requests by one background sender thread
// that keeps up to `max_io_workers` requests in flight over reused keep-alive connections
// (libcurl's multi interface), retrying failed batches with an exponential back-off. Sealed
// batches are encoded, compressed and digested by `prepare_threads` worker threads.
//
// Open batches are kept in a few shards chosen by the calling thread, so that concurrent
// callers rarely wait for one another; a route may then have one open batch per shard. When
// one of them is sealed by its age (or by Flush, Retire or Close), the route's open batches in
// every shard are sealed with it and merged as far as the limits below allow, so that a burst
// from many threads travels in as few requests as one thread's would.
//
// The pieces: batches.h (the batches and the buffer's accounting), sender.h (the workers and
// the sender loop), retry.h (the retry schedule).
//
//   ali::Producer producer("cn-hangzhou.log.aliyuncs.com", {"id", "secret"});
//   if (core::Error err = producer.Start()) ...;
//   core::Error err = producer.Send({"project", "logstore", "topic", "127.0.0.1", ""},
//                                   unix_seconds, {{"a", "1"}});
//   ...
//   producer.Close(std::chrono::seconds(5));  // sends what it holds, up to 5 s
//
// A batch is sealed when it holds `max_batch_count` logs, when one more log would take it past
// `max_batch_size` bytes of LogGroup (a single larger log goes alone), when it is `linger` old,
// or on Flush/Retire/Close. Ages, back-offs and the waits of Send, Flush and Close read the
// core clock (core/clock.h), so a test moves time instead of sleeping. A sealed batch is compressed
// once (raw lz4 block) and signed anew for every attempt (its Date is the time of that attempt).
// HTTP 200 is success; a status in `no_retry_status` drops the batch at once; any other failure
// (another status, a transport error, a time-out) is retried after min(base * 2^(n-1), max) for
// failure n, up to `retries` times, then the batch is dropped. Every drop writes one dated line to
// standard error; retries write at most one line a second.
//
// The buffer counts each log's protobuf bytes from Send until its batch is finally sent or
// dropped. Send waits up to `max_block` for room and then fails; it never waits otherwise.
//
// Threads: Send, Flush, Retire and GetStats from any thread. Start and Close from the owner.
// The sender and worker threads belong to the producer: Retire lets them end by themselves once
// everything held is sent or dropped; Close (and the destructor) ends them at the latest after
// its limit and joins them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clients/ali/putlogs.h"
#include "core/error.h"

namespace ali {

// Settings; the defaults are the service's.
struct ProducerOptions {
  std::size_t total_size_bytes = 104857600;    // bytes of logs held: buffered, in flight, waiting
  std::chrono::milliseconds max_block{60000};  // longest wait of Send for room
  std::size_t max_batch_size = 524288;         // LogGroup bytes that seal a batch
  std::size_t max_batch_count = 4096;          // logs that seal a batch
  std::chrono::milliseconds linger{2000};      // age (from the batch's first log) that seals it
  int max_io_workers = 50;                     // PutLogs requests in flight at once
  int prepare_threads = 4;  // threads that encode, compress and digest sealed batches
  int retries = 10;         // retries of a failed batch (attempts: 1 + this)
  std::chrono::milliseconds base_retry_backoff{100};
  std::chrono::milliseconds max_retry_backoff{50000};
  std::vector<long> no_retry_status{400, 404};  // statuses that drop a batch at once
  int buckets = 64;  // shard hashes are adjusted to this many (a power of two, 1..256)
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{30000};  // one attempt, connecting included
};

// Where one log goes; an empty shard hash writes in load-balance mode. Views: the texts need
// to live only for the call that takes the route.
struct Route {
  std::string_view project;
  std::string_view logstore;
  std::string_view topic;
  std::string_view source;
  std::string_view shard_hash;  // the application's key; adjusted to `buckets` before use
};

class Producer {
 public:
  Producer(std::string endpoint, Credentials credentials, ProducerOptions options = {});
  ~Producer();  // Close(0): what is still held is dropped
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Starts the sender thread. Records sent before Start wait in the buffer.
  core::Error Start();

  // Buffers one log: `time` (Unix seconds) and one content per entry of `fields`. Waits up to
  // `max_block` while the buffer is full, then fails; fails at once with ErrClosed() once the
  // producer is retired or closed, and for a log larger than the whole buffer.
  core::Error Send(const Route& route, uint32_t time,
                   const std::map<std::string, std::string>& fields);

  // Seals every batch and waits up to `limit` until nothing is held; an error when the limit
  // passed first. The producer stays open.
  core::Error Flush(std::chrono::milliseconds limit);

  // Refuses further logs, seals every batch and lets the sender thread end once each batch is
  // sent or dropped (bounded by the retries and the request time-out). Does not wait.
  void Retire();

  // Retire, wait up to `limit` for what is held to be sent, then stop the sender (requests in
  // flight are abandoned, their logs dropped) and join it. Idempotent.
  void Close(std::chrono::milliseconds limit);

  // The error of Send on a retired or closed producer.
  static const core::Error& ErrClosed();

  struct Stats {
    uint64_t requests = 0;         // attempts completed (any outcome)
    uint64_t failed_attempts = 0;  // attempts that failed
    uint64_t batches_sent = 0;
    uint64_t logs_sent = 0;
    uint64_t batches_dropped = 0;
    uint64_t logs_dropped = 0;
    uint64_t bytes_sent = 0;  // request line, headers and bodies of every attempt
    std::size_t buffered_bytes = 0;
  };
  Stats GetStats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ali

namespace ali {

// StartProducer with these settings in place of the service's (tests and benchmarks).
void StartProducerWithOptions(const ProducerOptions& options);

}  // namespace ali
