#include "http/worker_pool.h"

#include <algorithm>
#include <utility>

namespace http {

WorkerPool::WorkerPool(int min, int max, std::chrono::milliseconds idle)
    : min_(std::max(min, 1)), max_(std::max(max, std::max(min, 1))), idle_(idle) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < min_; ++i) Spawn();
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(Task task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  if (idle_workers_ <= static_cast<int>(queue_.size())) {
    if (workers_ < max_) {
      Spawn();
    } else if (queue_.size() >= static_cast<std::size_t>(max_)) {
      return false;
    }
  }
  queue_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

void WorkerPool::Spawn() {
  JoinFinished();
  std::size_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = threads_.size();
    threads_.emplace_back();
  }
  ++workers_;
  ++idle_workers_;  // counted idle until it takes its first task
  threads_[slot] = std::thread([this, slot] { Work(slot); });
}

void WorkerPool::JoinFinished() {
  for (std::size_t slot : finished_) {
    if (threads_[slot].joinable()) threads_[slot].join();
    free_slots_.push_back(slot);
  }
  finished_.clear();
}

void WorkerPool::Work(std::size_t slot) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      if (workers_ > min_) {
        if (!cv_.wait_for(lock, idle_, [&] { return stopping_ || !queue_.empty(); })) {
          if (workers_ > min_) {  // retire; the next Spawn or Stop joins this thread
            --workers_;
            --idle_workers_;
            finished_.push_back(slot);
            return;
          }
          continue;
        }
      } else {
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      }
    }
    if (stopping_) {
      --workers_;
      --idle_workers_;
      return;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    --idle_workers_;
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before counting idle again
    lock.lock();
    ++idle_workers_;
  }
}

void WorkerPool::Stop() {
  std::deque<Task> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    threads.swap(threads_);
    finished_.clear();
    free_slots_.clear();
  }
  dropped.clear();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

int WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

}  // namespace http
