// The producer's batches and the accounting of its buffer.
//
// A Batch holds the encoded logs of one route until it is sealed, then its compressed body.
// OpenBatches keeps the batches still open, in shards chosen by the calling thread so that
// concurrent callers rarely meet on one lock; a route may then have one open batch per shard,
// and when one of them reaches its age every open batch of the route is sealed with it, merged
// into as few batches as the limits allow, so that a burst from many threads leaves together.
// Buffer counts the bytes of every log from Send until its batch is finally sent or dropped.
//
// Thread-safe, except Batch (owned by one thread at a time).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clients/ali/producer.h"

namespace ali {

using SteadyTime = std::chrono::steady_clock::time_point;

// A route's texts, owned by its batch.
struct RouteCopy {
  explicit RouteCopy(const Route& r)
      : project(r.project),
        logstore(r.logstore),
        topic(r.topic),
        source(r.source),
        shard_hash(r.shard_hash) {}
  std::string project, logstore, topic, source, shard_hash;
};

struct Batch {
  Batch(const Route& r, std::string k) : route(r), key(std::move(k)) {}
  RouteCopy route;  // shard hash already adjusted
  std::string key;  // BatchKey of the route
  std::string logs;
  std::size_t count = 0;
  std::size_t charged = 0;  // bytes counted against the buffer
  SteadyTime created;
  std::string body;  // lz4 block; empty until prepared
  std::string md5;   // of the body
  std::size_t raw_size = 0;
  int attempts = 0;
  SteadyTime next_try;
};

using Batches = std::vector<std::unique_ptr<Batch>>;

// The grouping key of a route, written into `key` (reused by the caller's thread).
void BatchKey(const Route& r, std::string& key);

// The LogGroup of a sealed batch, its lz4 block and the block's digest, made once per batch.
void Prepare(Batch& b);

// Joins batches of one key into as few as `max_size` bytes of logs and `max_count` logs allow
// (in their order; a batch over a limit by itself stays alone). Batches of other keys are kept.
Batches Merge(Batches batches, std::size_t max_size, std::size_t max_count);

class Buffer {
 public:
  explicit Buffer(std::size_t capacity) : capacity_(capacity) {}

  // Counts `n` bytes if they fit now.
  bool TryReserve(std::size_t n);
  // Counts `n` bytes, waiting on the core clock until `deadline` for room while !closed().
  bool Reserve(std::size_t n, SteadyTime deadline, const std::atomic<bool>& closed);
  // Bytes leave the buffer: a batch finished (sent or dropped), or a refused log.
  void Release(std::size_t n);
  // Waits up to `limit` until nothing is held.
  bool WaitEmpty(std::chrono::milliseconds limit);
  // Wakes the callers waiting in Reserve, so that they see `closed`.
  void WakeWaiters();

  std::size_t used() const { return used_.load(); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};  // reserved without a lock while there is room
  std::atomic<int> waiters_{0};       // callers inside Reserve
  std::mutex mu_;
  std::condition_variable room_cv_;  // used_ shrank (or the producer closed)
  std::condition_variable idle_cv_;  // used_ reached 0
};

class OpenBatches {
 public:
  OpenBatches(std::size_t max_size, std::size_t max_count)
      : max_size_(max_size), max_count_(max_count) {}

  // Adds one encoded log to the open batch of `route` (key `key`) in the caller's shard, at
  // `now`. `sealed` receives the batches it sealed (full); `created` tells whether a batch was
  // opened (its age is a new deadline). False once closed: the log was not taken.
  bool Add(const Route& route, const std::string& key, std::string_view entry, SteadyTime now,
           Batches& sealed, bool& created);

  // Seals every open batch, merged by route.
  Batches TakeAll();

  // Seals the batches of every route whose oldest open batch is `linger` old at `now` (every
  // open batch when closed), merged by route. `next` is lowered to the age deadline of the
  // earliest batch left open; `left` counts them.
  Batches TakeAged(SteadyTime now, std::chrono::milliseconds linger, SteadyTime& next,
                   std::size_t& left);

  // Refuses further logs; what is open stays for TakeAll or TakeAged.
  void Close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }
  const std::atomic<bool>& closed_flag() const { return closed_; }

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::unique_ptr<Batch>> open;
  };
  static constexpr std::size_t kShards = 16;
  static std::size_t ThreadSlot();

  const std::size_t max_size_;
  const std::size_t max_count_;
  std::atomic<bool> closed_{false};
  std::array<Shard, kShards> shards_;
};

}  // namespace ali
