#include "http/worker_pool.h"

#include <algorithm>
#include <utility>

namespace http {

WorkerPool::WorkerPool(int min, int max, std::chrono::milliseconds idle)
    : min_(std::max(min, 1)), max_(std::max(max, std::max(min, 1))), idle_time_(idle) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < min_; ++i) Spawn(nullptr);
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(Task task) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
      w->idle = false;
      w->task = std::move(task);
    } else if (live_ < max_) {
      Spawn(std::move(task));
      return true;
    } else if (queue_.size() < static_cast<std::size_t>(max_)) {
      queue_.push_back(std::move(task));
      return true;
    } else {
      return false;
    }
  }
  w->wake.release();
  return true;
}

void WorkerPool::Spawn(Task first) {
  JoinRetired();
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->task = std::move(first);
  if (!w->task) {
    w->idle = true;
    idle_.push_back(w);
  }
  ++live_;
  workers_.push_back(std::move(worker));
  w->thread = std::thread([this, w] { Work(w); });
}

void WorkerPool::JoinRetired() {
  auto it = std::remove_if(workers_.begin(), workers_.end(), [](const auto& w) {
    if (!w->retired) return false;
    w->thread.join();  // it has left Work already, or is about to
    return true;
  });
  workers_.erase(it, workers_.end());
}

void WorkerPool::Work(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (w->task) {
      Task task = std::move(w->task);
      w->task = nullptr;
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before taking the next
      lock.lock();
      continue;
    }
    if (stopping_) break;
    if (!queue_.empty()) {
      w->task = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    if (!w->idle) {
      w->idle = true;
      idle_.push_back(w);
    }
    const bool may_retire = live_ > min_;
    lock.unlock();
    bool woken = true;
    if (may_retire) {
      woken = w->wake.try_acquire_for(idle_time_);
    } else {
      w->wake.acquire();
    }
    lock.lock();
    if (!woken && w->idle && !stopping_ && live_ > min_) {
      // Nothing to do for the idle time: retire. The next Spawn or Stop joins the thread.
      idle_.erase(std::find(idle_.begin(), idle_.end(), w));
      break;
    }
    // Woken with a task, for Stop, or timed out while being handed a task: then the release is
    // still to come and must be taken before the worker waits again.
    if (!woken && !w->idle) {
      lock.unlock();
      w->wake.acquire();
      lock.lock();
    }
  }
  --live_;
  w->retired = true;
  // An exited thread keeps its stack until it is joined: join the workers that retired before
  // this one now rather than at the next Spawn, which after a burst may be long in coming.
  std::vector<std::unique_ptr<Worker>> gone;
  for (auto& other : workers_) {
    if (other.get() != w && other->retired) gone.push_back(std::move(other));
  }
  std::erase(workers_, nullptr);
  lock.unlock();
  for (auto& other : gone) other->thread.join();
}

void WorkerPool::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
    for (Worker* w : idle_) {
      w->idle = false;
      w->wake.release();
    }
    idle_.clear();
    workers.swap(workers_);
  }
  dropped.clear();
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

int WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace http
