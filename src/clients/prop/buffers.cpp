/*
 * Recycles byte vectors through bounded queues in two schemes. The ladder rounds a requested size
 * up to a power of two to pick a fixed-width pool, and takes a buffer back by its capacity, so
 * callers may shorten it in between; reused buffers can still carry old bytes. The other scheme
 * mixes capacities and hands buffers out empty.
 */
#include "clients/prop/buffers.h"

#include <bit>

#include "clients/prop/bounded_queue.h"
#include "core/text.h"

namespace prop {

// ---------------------------------------------------------------------------------------------
// Pools

struct RatedBytePool::Queue : detail::BoundedQueue<Bytes> {
  using BoundedQueue::BoundedQueue;
};

RatedBytePool::RatedBytePool(size_t capacity, size_t width)
    : width_(width), queue_(std::make_unique<Queue>(capacity)) {}
RatedBytePool::~RatedBytePool() = default;

Bytes RatedBytePool::Get() {
  Bytes b;
  if (queue_->TryPop(b)) return b;
  return Bytes(width_);
}

void RatedBytePool::Put(Bytes&& s) {
  if (s.capacity() < width_) return;
  // Capacity already covers width_, so this does not reallocate; a shortened buffer grows back
  // with zeros.
  s.resize(width_);
  queue_->TryPush(std::move(s));
}

size_t RatedBytePool::Capacity() const { return queue_->Size(); }

std::unique_ptr<RatedBytePool> NewRatedBytePool(size_t capacity, size_t width) {
  return std::make_unique<RatedBytePool>(capacity, width);
}

core::Result<std::shared_ptr<MutliRatedBytePool>> NewMutliRatedBytePool(size_t min_size,
                                                                        size_t count,
                                                                        size_t capacity) {
  const size_t min = std::bit_ceil(std::max<size_t>(min_size, 1));
  const unsigned shift = static_cast<unsigned>(std::countr_zero(min));
  // A min_size of 100 becomes 128, shift 7, so count may be at most 24 and the widest pool is 2^30
  // bytes.
  if (count + shift > 31) {
    return core::Error::New(text::Sprintf("when minSize is %d, count cannot be greater than %d",
                                          min_size, 31 - static_cast<int>(shift)));
  }
  if (count == 0) return core::Error::New("count must be at least 1");
  std::shared_ptr<MutliRatedBytePool> p(new MutliRatedBytePool);
  p->min_ = min;
  p->min_shift_ = shift;
  p->max_ = min << (count - 1);
  for (size_t i = 0; i < count; ++i) {
    p->pools_.push_back(std::make_unique<RatedBytePool>(capacity, min << i));
  }
  return p;
}

Bytes MutliRatedBytePool::Get(size_t n) {
  const size_t p = std::bit_ceil(std::max<size_t>(n, 1));
  if (p > max_) {
    Bytes b;
    b.reserve(p);
    b.resize(n);
    return b;
  }
  // With min_ 64, n = 100 gives width 128 and index 7 - 6 = 1; n = 10 is raised to 64, index 0.
  const size_t width = std::max(p, min_);
  return pools_[std::countr_zero(width) - min_shift_]->Get();
}

bool MutliRatedBytePool::Put(Bytes&& s) {
  const size_t cap = s.capacity();
  if (!std::has_single_bit(cap) || cap < min_ || cap > max_) return false;
  // The result is true even when that pool is full and does not keep the buffer.
  pools_[std::countr_zero(cap) - min_shift_]->Put(std::move(s));
  return true;
}

struct BufferPool::Queue : detail::BoundedQueue<Bytes> {
  using BoundedQueue::BoundedQueue;
};

BufferPool::BufferPool(size_t capacity, size_t max_keep)
    : max_keep_(max_keep), queue_(std::make_unique<Queue>(capacity)) {}
BufferPool::~BufferPool() = default;

Bytes BufferPool::Get() {
  Bytes b;
  // The result can be ignored: a failed pop leaves b empty.
  queue_->TryPop(b);
  return b;
}

void BufferPool::Put(Bytes&& s) {
  // A buffer without storage would take up a slot and save no allocation.
  if (s.capacity() == 0 || s.capacity() > max_keep_) return;
  s.clear();
  queue_->TryPush(std::move(s));
}

size_t BufferPool::Size() const { return queue_->Size(); }

// The process's instances live for the whole process (never destroyed, so buffers handed
// back during exit still find their pool).
MutliRatedBytePool& LadderPool() {
  // 15 + 6 = 21 is within the limit of 31, so value() has a pool to give.
  static auto* p =
      new std::shared_ptr<MutliRatedBytePool>(NewMutliRatedBytePool(64, 15, 1024).value());
  return **p;
}
BufferPool& SharedBuffers() {
  static auto* p = new BufferPool(4096, 64 << 10);
  return *p;
}

}  // namespace prop
