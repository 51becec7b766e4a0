// A slot holding one immutable object that a single writer replaces whole while any number of
// readers use it without a lock.
//
//   SwapSlot<Trie> slot;
//   slot.Publish(Trie::Build(words));                  // writer
//   { auto r = slot.Read(); if (r.get()) r->Search(t); }  // readers, any thread
//
// A reader announces itself on one of several counters (spread over cache lines, chosen per
// thread) before loading the pointer, and leaves when its Reader ends. The writer swaps the
// pointer in, then frees the replaced objects as soon as it sees every counter at zero: a
// reader arriving after that check loads the new pointer (all operations are sequentially
// consistent), so nothing it can reach is freed. Replaced objects that readers still hold wait
// for the next Publish or Reclaim. Unlike std::atomic<std::shared_ptr>, a read takes no lock
// and touches no reference count shared with other threads.
//
// Thread-safe. The slot must outlive its Readers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace badwords {

template <class T>
class SwapSlot {
 public:
  SwapSlot() = default;
  SwapSlot(const SwapSlot&) = delete;
  SwapSlot& operator=(const SwapSlot&) = delete;
  ~SwapSlot() { delete current_.load(); }

  class Reader {
   public:
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { stripe_.fetch_sub(1, std::memory_order_release); }
    const T* get() const { return object_; }
    const T* operator->() const { return object_; }

   private:
    friend class SwapSlot;
    Reader(std::atomic<uint64_t>& stripe, const std::atomic<const T*>& current) : stripe_(stripe) {
      stripe_.fetch_add(1, std::memory_order_seq_cst);
      object_ = current.load(std::memory_order_seq_cst);
    }
    std::atomic<uint64_t>& stripe_;
    const T* object_ = nullptr;
  };

  // The current object (null before the first Publish), valid while the Reader lives.
  Reader Read() const { return Reader(readers_[StripeOfThisThread()].n, current_); }

  // Installs `next` and frees what no reader can still reach.
  void Publish(std::unique_ptr<const T> next) {
    std::lock_guard lock(mu_);
    const T* old = current_.exchange(next.release(), std::memory_order_seq_cst);
    if (old != nullptr) retired_.emplace_back(old);
    ReclaimLocked();
  }

  // Frees replaced objects once no reader is active.
  void Reclaim() {
    std::lock_guard lock(mu_);
    ReclaimLocked();
  }

  // Replaced objects not yet freed.
  std::size_t Retired() const {
    std::lock_guard lock(mu_);
    return retired_.size();
  }

 private:
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<uint64_t> n{0};
  };

  static std::size_t StripeOfThisThread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }

  void ReclaimLocked() {
    if (retired_.empty()) return;
    for (const Stripe& s : readers_) {
      if (s.n.load(std::memory_order_seq_cst) != 0) return;
    }
    retired_.clear();
  }

  mutable std::array<Stripe, kStripes> readers_;
  std::atomic<const T*> current_{nullptr};
  mutable std::mutex mu_;                          // Publish and Reclaim
  std::vector<std::unique_ptr<const T>> retired_;  // mu_
};

}  // namespace badwords
