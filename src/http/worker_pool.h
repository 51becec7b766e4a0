// The pool that runs handlers off the I/O threads (internal to the http library).
//
// Elastic: it keeps `min` workers, starts another when a task arrives and none is idle (up to
// `max`), and a worker above the floor that has had nothing to do for `idle` retires. Tasks
// beyond what the running workers can take wait in a queue; Post refuses a task only when `max`
// workers are busy and `max` tasks already wait. Thread-safe; Stop (or the destructor) waits for
// running tasks, drops waiting ones and joins every worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  WorkerPool(int min, int max, std::chrono::milliseconds idle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when the pool is stopped or full.
  bool Post(Task task);
  void Stop();

  int Workers() const;

 private:
  void Spawn();  // mu_ held
  void Work(std::size_t slot);
  void JoinFinished();  // mu_ held

  const int min_;
  const int max_;
  const std::chrono::milliseconds idle_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;   // indexed by slot; empty when unused
  std::vector<std::size_t> finished_;  // slots whose worker retired, still to be joined
  std::vector<std::size_t> free_slots_;
  int workers_ = 0;
  int idle_workers_ = 0;
  bool stopping_ = false;
};

}  // namespace http
