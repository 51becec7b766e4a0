// A bounded multi-producer multi-consumer queue that never blocks (Vyukov's array queue):
// TryPush fails when full, TryPop when empty. Internal to the prop codec's pools.
// Thread-safe; lock-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace prop::detail {

// A cell's seq tells whose turn it is: pos when free for the push at pos, pos + 1 when filled for
// the pop at pos. With 4 cells, cell 1 starts at 1, a push makes it 2, and the pop makes it 5,
// which the push at position 5 waits for.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t size) : size_(size), cells_(new Cell[size == 0 ? 1 : size]) {
    for (size_t i = 0; i < size_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  bool TryPush(T&& v) {
    if (size_ == 0) return false;
    size_t pos = enq_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % size_];
      const size_t seq = c.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (dif == 0) {
        // A failed exchange reloads pos and the loop tries again. v is moved from only after a
        // win, so a refused push leaves it intact.
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = std::move(v);
          // Must follow the move: this release pairs with the acquire in TryPop, which then sees
          // the finished value.
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;  // full
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
  }

  bool TryPop(T& out) {
    if (size_ == 0) return false;
    size_t pos = deq_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % size_];
      const size_t seq = c.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (dif == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(c.value);
          c.seq.store(pos + size_, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        // Also reached while a push has claimed this cell but not yet published it; out stays
        // untouched.
        return false;  // empty
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
  }

  // Items held now; exact when the queue is quiet.
  size_t Size() const {
    // Pops between the two loads can carry deq_ past e; the result is then 0, not a wrapped huge
    // number.
    const size_t e = enq_.load(std::memory_order_acquire);
    const size_t d = deq_.load(std::memory_order_acquire);
    return e > d ? e - d : 0;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq{0};
    T value{};
  };
  const size_t size_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> enq_{0};
  alignas(64) std::atomic<size_t> deq_{0};
};

}  // namespace prop::detail
