/*
 * Groups encoded logs by route into batches limited in size and count, and keeps a separate tally
 * of buffered bytes. Add fills the calling thread's shard and hands back full batches; TakeAged
 * and TakeAll collect the others shard by shard and pass them through Merge. Merge works on the
 * plain logs, so Prepare, which empties them, has to come after it. Buffer knows nothing of
 * batches: what is reserved must later be released in equal measure, and each batch's charged
 * bytes survive merging as a sum.
 */
#include "clients/ali/batches.h"

#include <algorithm>

#include "core/clock.h"

namespace ali {

// The zero bytes keep field boundaries distinct: topic "ab" with source "c" would otherwise give
// the same key as "a" with "bc".
void BatchKey(const Route& r, std::string& key) {
  key.clear();
  key.reserve(r.project.size() + r.logstore.size() + r.topic.size() + r.source.size() +
              r.shard_hash.size() + 4);
  key.append(r.project) += '\0';
  key.append(r.logstore) += '\0';
  key.append(r.topic) += '\0';
  key.append(r.source) += '\0';
  key.append(r.shard_hash);
}

void Prepare(Batch& b) {
  const std::string raw = EncodeLogGroup(b.logs, b.route.topic, b.route.source, {});
  b.raw_size = raw.size();
  b.body = Lz4Compress(raw);
  b.md5 = Md5HexUpper(b.body);
  // Swapping with a temporary gives up the allocation, which Add sized for a full batch; clear()
  // would normally keep it.
  std::string().swap(b.logs);  // the body holds them now
}

// Only the latest batch of a key takes more. With max_size 100, sizes 60, 50, 30 of one key become
// 60 and 80: 50 does not fit the first, so it takes over as the joining batch.
Batches Merge(Batches batches, std::size_t max_size, std::size_t max_count) {
  if (batches.size() < 2) return batches;
  Batches out;
  std::unordered_map<std::string_view, Batch*> joining;  // per key, the batch that takes more
  for (auto& b : batches) {
    auto it = joining.find(b->key);
    if (it != joining.end()) {
      Batch& into = *it->second;
      if (into.logs.size() + b->logs.size() <= max_size && into.count + b->count <= max_count) {
        into.logs += b->logs;
        into.count += b->count;
        into.charged += b->charged;
        into.created = std::min(into.created, b->created);
        continue;
      }
    }
    // Moving the unique_ptr below leaves the Batch at its address, so both the stored pointer and
    // the view stay valid.
    joining[b->key] = b.get();  // the key's view lives in the batch, which `out` keeps
    out.push_back(std::move(b));
  }
  return out;
}

bool Buffer::TryReserve(std::size_t n) {
  std::size_t cur = used_.load(std::memory_order_relaxed);
  while (cur + n <= capacity_) {
    // A failed exchange reloads cur, so the capacity test is repeated against the current total.
    if (used_.compare_exchange_weak(cur, cur + n)) return true;
  }
  return false;
}

// A reservation that fits succeeds even when closed is already set; the flag only ends the
// waiting.
bool Buffer::Reserve(std::size_t n, SteadyTime deadline, const std::atomic<bool>& closed) {
  if (TryReserve(n)) return true;
  std::unique_lock lock(mu_);
  // Registered before the predicate first runs, because Release skips the notification when no
  // waiter is counted and bytes remain.
  waiters_.fetch_add(1);
  bool reserved = false;
  core::WaitUntil(room_cv_, lock, deadline,
                  [&] { return (reserved = TryReserve(n)) || closed.load(); });
  waiters_.fetch_sub(1);
  return reserved;
}

void Buffer::Release(std::size_t n) {
  const std::size_t left = used_.fetch_sub(n) - n;
  // WaitEmpty callers are not counted in waiters_, so reaching zero notifies regardless of that
  // count.
  if (left == 0 || waiters_.load() > 0) {
    std::lock_guard lock(mu_);
    room_cv_.notify_all();
    if (left == 0) idle_cv_.notify_all();
  }
}

bool Buffer::WaitEmpty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return core::WaitFor(idle_cv_, lock, limit, [&] { return used_.load() == 0; });
}

void Buffer::WakeWaiters() {
  // The lock keeps the wake-up from falling between a waiter's check of the flag and its sleep;
  // the flag must be set before this call.
  std::lock_guard lock(mu_);
  room_cv_.notify_all();
}

std::size_t OpenBatches::ThreadSlot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot % kShards;
}

bool OpenBatches::Add(const Route& route, const std::string& key, std::string_view entry,
                      SteadyTime now, Batches& sealed, bool& created) {
  created = false;
  Shard& sh = shards_[ThreadSlot()];
  std::lock_guard lock(sh.mu);
  // Checked under the shard's lock: Close's seal of this shard has not passed it yet.
  if (closed_.load()) return false;
  auto it = sh.open.find(key);
  // One call can seal two batches: with max_size 100, an open batch of 90 is sealed by an entry of
  // 120, which then fills a new batch that is sealed below.
  if (it != sh.open.end() && it->second->logs.size() + entry.size() > max_size_) {
    sealed.push_back(std::move(it->second));
    sh.open.erase(it);
    it = sh.open.end();
  }
  if (it == sh.open.end()) {
    auto b = std::make_unique<Batch>(route, key);
    b->created = now;
    // Room for a full batch at once: no reallocation (and copy) under the shard lock later.
    b->logs.reserve(max_size_ + entry.size());
    it = sh.open.emplace(key, std::move(b)).first;
    created = true;
  }
  Batch& b = *it->second;
  b.logs += entry;
  b.count++;
  b.charged += entry.size();
  if (b.count >= max_count_ || b.logs.size() >= max_size_) {
    sealed.push_back(std::move(it->second));
    sh.open.erase(it);
  }
  return true;
}

// Shards are locked one at a time, so unless closed, an Add may open a batch in a shard already
// passed, and that batch stays open.
Batches OpenBatches::TakeAll() {
  Batches out;
  for (Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    for (auto& [key, batch] : sh.open) out.push_back(std::move(batch));
    sh.open.clear();
  }
  return Merge(std::move(out), max_size_, max_count_);
}

Batches OpenBatches::TakeAged(SteadyTime now, std::chrono::milliseconds linger, SteadyTime& next,
                              std::size_t& left) {
  if (closed_.load()) {
    left = 0;
    return TakeAll();
  }
  // First the routes that have an aged batch in any shard, then every open batch of those.
  std::vector<std::string> aged;
  // Kept apart from `next`, since this pass also sees young batches of routes found aged in
  // another shard; the second pass seals those, and their deadlines must not lower `next`.
  SteadyTime first_next = next;
  std::size_t first_left = 0;
  for (Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    for (const auto& [key, batch] : sh.open) {
      if (now - batch->created >= linger) {
        if (std::find(aged.begin(), aged.end(), key) == aged.end()) aged.push_back(key);
      } else {
        first_next = std::min(first_next, batch->created + linger);
        ++first_left;
      }
    }
  }
  if (aged.empty()) {
    next = first_next;
    left = first_left;
    return {};
  }
  // No lock is held between the passes, so Add may have sealed or opened batches meanwhile; the
  // deadline and the count are therefore taken afresh here.
  Batches out;
  left = 0;
  for (Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    for (auto it = sh.open.begin(); it != sh.open.end();) {
      if (std::find(aged.begin(), aged.end(), it->first) != aged.end()) {
        out.push_back(std::move(it->second));
        it = sh.open.erase(it);
      } else {
        next = std::min(next, it->second->created + linger);
        ++left;
        ++it;
      }
    }
  }
  return Merge(std::move(out), max_size_, max_count_);
}

}  // namespace ali
