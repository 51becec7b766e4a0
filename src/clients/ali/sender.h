// The producer's background work: `prepare_threads` workers that encode, compress and digest
// sealed batches, and one sender thread that seals aged batches, keeps up to `max_io_workers`
// PutLogs requests in flight over reused keep-alive connections (libcurl's multi interface),
// and retries failed batches on the retry schedule (retry.h). Every drop writes one dated line
// to standard error; retries write at most one line a second.
//
// The sender ends by itself once the open batches are closed and every batch is sent or
// dropped; Stop ends it at once (requests in flight are abandoned, their logs dropped).
//
// Thread-safe: Enqueue and Wake from any thread; Start, Stop and Join from the owner. The
// batches, the buffer and the counters must outlive the sender.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/ali/batches.h"
#include "clients/ali/producer.h"
#include "core/error.h"

namespace ali {

struct Counters {
  std::atomic<uint64_t> requests{0}, failed_attempts{0}, batches_sent{0}, logs_sent{0},
      batches_dropped{0}, logs_dropped{0}, bytes_sent{0};
};

class Sender {
 public:
  Sender(const std::string& endpoint, const Credentials& credentials,
         const ProducerOptions& options, OpenBatches& open, Buffer& buffer, Counters& counters);
  ~Sender();  // Stop
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Starts the workers and the sender thread.
  core::Error Start();
  bool started() const { return thread_.joinable(); }

  // Hands sealed batches to the workers (and empties `batches`).
  void Enqueue(Batches& batches);

  // Wakes the sender thread so that it looks at the open batches and its queues again.
  void Wake();

  // Ends the sender thread at once (what it holds is dropped) and joins it. Idempotent.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace ali
