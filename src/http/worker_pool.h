// The pool that runs handlers off the I/O threads (internal to the http library).
//
// Elastic: it keeps `min` workers, starts another when a task arrives and none is idle (up to
// `max`), and a worker above the floor that has had nothing to do for `idle` retires. A task is
// handed straight to an idle worker (the one idle the shortest time, whose stack is still warm),
// which wakes on a semaphore of its own; only when `max` workers are busy do tasks wait in the
// queue, and Post refuses a task when `max` more already wait. Thread-safe; Stop (or the
// destructor) waits for running tasks, drops waiting ones and joins every worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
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

  // Hands `task` to a worker or queues it; false when the pool is stopped or full.
  bool Post(Task task);
  void Stop();

  int Workers() const;

 private:
  struct Worker {
    std::thread thread;
    std::binary_semaphore wake{0};
    Task task;             // handed over under mu_, run by the worker
    bool idle = false;     // on idle_ (mu_)
    bool retired = false;  // finished; its thread is still to be joined (mu_)
  };

  void Spawn(Task first);  // mu_ held
  void Work(Worker* w);
  void JoinRetired();  // mu_ held

  const int min_;
  const int max_;
  const std::chrono::milliseconds idle_time_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;  // every worker, running or retired
  std::vector<Worker*> idle_;                     // idle workers, most recently idle last
  std::deque<Task> queue_;                        // tasks waiting for a worker
  int live_ = 0;                                  // workers not retired
  bool stopping_ = false;
};

}  // namespace http
