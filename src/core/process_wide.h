// One process-wide instance of a component (the default prop client, the user/account service
// instance, the MySQL database, the configuration client, the statement queue): installed with
// Set by main (or a test) and read with Get by any thread.
//
//   core::ProcessWide<Client> g_client;       // in the component's .cpp
//   g_client.Set(std::make_shared<Client>(...));
//   if (Client* c = g_client.Get()) c->Call(...);
//
// Get is one acquire load of a plain pointer, so hot paths may call it per request: an atomic
// shared_ptr takes a lock inside the library, and many callers at once spin on it. An instance
// that Set replaces is kept alive until the holder is destroyed, so a caller that loaded it just
// before the replacement still holds a live object (which the component may have stopped).
// Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace core {

template <class T>
class ProcessWide {
 public:
  // The current instance; null before the first Set or after Set(nullptr).
  T* Get() const { return current_.load(std::memory_order_acquire); }

  // Installs `instance` (null clears) and returns the instance it replaced, still alive.
  std::shared_ptr<T> Set(std::shared_ptr<T> instance) {
    std::lock_guard lock(mu_);
    std::shared_ptr<T> previous = SharedLocked();
    current_.store(instance.get(), std::memory_order_release);
    if (instance) owned_.push_back(std::move(instance));
    return previous;
  }

  // The current instance as a shared pointer, for callers that keep it beyond a call.
  std::shared_ptr<T> Shared() const {
    std::lock_guard lock(mu_);
    return SharedLocked();
  }

 private:
  std::shared_ptr<T> SharedLocked() const {
    T* current = Get();
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) {
      if (it->get() == current) return *it;
    }
    return nullptr;
  }

  mutable std::mutex mu_;                  // Set and Shared
  std::atomic<T*> current_{nullptr};       // an element of owned_, or null
  std::vector<std::shared_ptr<T>> owned_;  // every instance installed (mu_)
};

}  // namespace core
