// One process-wide instance of a component (the default prop client, the user/account service
// instance, the MySQL database, the configuration client, the statement queue, the log-service
// producer): installed with Set by main (or a test) and read with Get by any thread.
//
//   core::ProcessWide<Client> g_client;       // in the component's .cpp
//   g_client.Set(std::make_shared<Client>(...));
//   if (auto c = g_client.Get()) c->Call(...);  // c holds the instance until it goes
//
// Get returns a Ref, a reader's hold on the instance current at the call: one atomic increment
// of a counter shared by few threads, one pointer load, and one decrement when the Ref goes, so
// hot paths may read it per request (an atomic shared_ptr takes a lock inside the library, and
// many callers at once spin on it). An instance that Set replaces stays alive while a Ref taken
// before the replacement may hold it, and is released once none can: each later Set (or
// Shared) checks, without waiting, whether the readers that began before it have finished.
// Set returns the replaced instance, so the caller may stop it first.
//
// A holder declared with KeepReplaced::kYes keeps every instance it was given until it is
// destroyed: for a component whose accessor hands its raw pointer beyond a Ref's life.
// Thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace core {

enum class KeepReplaced { kNo, kYes };

namespace process_wide_internal {
inline constexpr std::size_t kSlots = 32;
inline std::atomic<std::size_t> next_slot{0};
// The reader counter slot of the calling thread (threads spread over the slots in turn).
inline std::size_t ThreadSlot() {
  thread_local const std::size_t slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}
}  // namespace process_wide_internal

template <class T, KeepReplaced keep = KeepReplaced::kNo>
class ProcessWide {
  // Readers in each of the two epochs' halves, per slot; a slot fills a cache line.
  struct alignas(64) Slot {
    std::atomic<int64_t> readers[2] = {0, 0};
  };

 public:
  // A reader's hold on an instance (or on none). Movable; keeps the instance alive, not
  // running (the component may have been stopped).
  class Ref {
   public:
    Ref() = default;
    Ref(Ref&& o) noexcept
        : ptr_(std::exchange(o.ptr_, nullptr)), n_(std::exchange(o.n_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
      if (this != &o) {
        Release();
        ptr_ = std::exchange(o.ptr_, nullptr);
        n_ = std::exchange(o.n_, nullptr);
      }
      return *this;
    }
    ~Ref() { Release(); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

   private:
    friend class ProcessWide;
    Ref(T* ptr, std::atomic<int64_t>* n) : ptr_(ptr), n_(n) {}
    void Release() {
      if (n_ != nullptr) n_->fetch_sub(1, std::memory_order_release);
      n_ = nullptr;
    }
    T* ptr_ = nullptr;
    std::atomic<int64_t>* n_ = nullptr;
  };

  ProcessWide() = default;
  ProcessWide(const ProcessWide&) = delete;
  ProcessWide& operator=(const ProcessWide&) = delete;

  // The current instance; empty before the first Set or after Set(nullptr).
  Ref Get() const {
    Slot& slot = slots_[process_wide_internal::ThreadSlot()];
    // The epoch only steers new readers away from the half being drained; any half is safe.
    std::atomic<int64_t>& n = slot.readers[epoch_.load(std::memory_order_relaxed) & 1];
    n.fetch_add(1, std::memory_order_seq_cst);  // before the load: a drain check sees this
    return Ref(current_.load(std::memory_order_seq_cst), &n);
  }

  // Installs `instance` (null clears) and returns the instance it replaced, still alive.
  std::shared_ptr<T> Set(std::shared_ptr<T> instance) {
    std::lock_guard lock(mu_);
    std::shared_ptr<T> previous = std::move(current_owned_);
    current_owned_ = std::move(instance);
    current_.store(current_owned_.get(), std::memory_order_seq_cst);
    if (previous) replaced_.push_back({previous, epoch_.load(std::memory_order_relaxed)});
    ReleaseLocked();
    return previous;
  }

  // The current instance as a shared pointer, for callers that keep it beyond a call.
  std::shared_ptr<T> Shared() const {
    std::lock_guard lock(mu_);
    ReleaseLocked();
    return current_owned_;
  }

 private:
  struct Replaced {
    std::shared_ptr<T> instance;
    uint64_t epoch;  // the epoch when it was replaced
  };

  bool DrainedLocked(unsigned half) const {
    for (const Slot& s : slots_) {
      if (s.readers[half].load(std::memory_order_seq_cst) != 0) return false;
    }
    return true;
  }

  // An instance replaced in epoch e is unreachable once the readers of both halves have been
  // seen at zero after the flips to e + 1 and e + 2: a reader that loaded it had counted
  // itself before the replacement, in one half or the other. Never waits.
  void ReleaseLocked() const {
    if constexpr (keep == KeepReplaced::kYes) return;
    for (int step = 0; step < 2 && !replaced_.empty(); ++step) {
      const uint64_t e = epoch_.load(std::memory_order_relaxed);
      if (drained_ < e) {
        if (!DrainedLocked(static_cast<unsigned>((e + 1) & 1))) return;
        drained_ = e;
      }
      std::erase_if(replaced_, [&](const Replaced& r) { return r.epoch + 2 <= drained_; });
      if (replaced_.empty()) return;
      epoch_.store(e + 1, std::memory_order_seq_cst);
    }
  }

  mutable std::array<Slot, process_wide_internal::kSlots> slots_{};
  mutable std::atomic<uint64_t> epoch_{0};  // written under mu_
  std::atomic<T*> current_{nullptr};        // current_owned_'s pointer

  mutable std::mutex mu_;  // the members below
  std::shared_ptr<T> current_owned_;
  mutable std::vector<Replaced> replaced_;  // replaced, maybe still held by a reader
  mutable uint64_t drained_ = 0;            // the last epoch whose old half was seen empty
};

}  // namespace core
