// The byte-buffer pools of the prop server connection: the ladder of fixed-width pools that the
// decoder joins subpacks in, and the pool of growable buffers that carries bodies and frames.
// The pools never block: an empty pool makes a buffer, a full one drops it. Thread-safe; the
// process's pools live for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"

namespace prop {

using Bytes = std::vector<uint8_t>;

// Byte-buffer pools (never block: an empty pool makes a buffer, a full one drops it)

// A bounded queue of byte buffers of one width. Thread-safe.
class RatedBytePool {
 public:
  RatedBytePool(size_t capacity, size_t width);
  ~RatedBytePool();
  RatedBytePool(const RatedBytePool&) = delete;
  RatedBytePool& operator=(const RatedBytePool&) = delete;

  // A buffer of length Width() holding whatever it last held; a new zeroed one when empty.
  Bytes Get();
  // Keeps `s` (cut to Width()) when its capacity is at least Width() and the queue has room.
  void Put(Bytes&& s);
  // Buffers the queue holds now.
  size_t Capacity() const;
  size_t Width() const { return width_; }
  static void Reset(Bytes& s) { s.clear(); }

 private:
  struct Queue;
  size_t width_;
  std::unique_ptr<Queue> queue_;
};

std::unique_ptr<RatedBytePool> NewRatedBytePool(size_t capacity, size_t width);

// A ladder of RatedBytePools of power-of-two widths min, 2·min, ... max. Thread-safe.
class MutliRatedBytePool {
 public:
  // Get(n): a buffer of the smallest width >= n (length that width: cut it to n), or a new
  // buffer of length n and capacity the next power of two when that is above Max().
  Bytes Get(size_t n);
  // Takes a buffer whose capacity is a power of two from Min() to Max(); false otherwise.
  bool Put(Bytes&& s);
  size_t Min() const { return min_; }
  size_t Max() const { return max_; }
  size_t Count() const { return pools_.size(); }
  const RatedBytePool& Pool(size_t i) const { return *pools_[i]; }

 private:
  friend core::Result<std::shared_ptr<MutliRatedBytePool>> NewMutliRatedBytePool(size_t, size_t,
                                                                                 size_t);
  MutliRatedBytePool() = default;
  size_t min_ = 0;
  size_t max_ = 0;
  unsigned min_shift_ = 0;
  std::vector<std::unique_ptr<RatedBytePool>> pools_;
};

// Fails with "when minSize is %d, count cannot be greater than %d" when count + log2(min)
// exceeds 31.
core::Result<std::shared_ptr<MutliRatedBytePool>> NewMutliRatedBytePool(size_t min_size,
                                                                        size_t count,
                                                                        size_t capacity);

// A bounded pool of growable buffers (request bodies, encoded frames, decoded bodies). Get
// gives an empty buffer that keeps its capacity; Put keeps buffers up to a capacity limit
// while the queue has room. Thread-safe.
class BufferPool {
 public:
  BufferPool(size_t capacity, size_t max_keep);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Bytes Get();
  void Put(Bytes&& s);
  size_t Size() const;

 private:
  struct Queue;
  size_t max_keep_;
  std::unique_ptr<Queue> queue_;
};

// The process's pools.
MutliRatedBytePool& LadderPool();  // 64 ... 1,048,576 (15 widths) × 1024
BufferPool& SharedBuffers();       // growable buffers × 4096, kept up to 64 KiB

}  // namespace prop
