// The deferred-statement queue and its worker.
#include "store/db/queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/process_wide.h"
#include "store/db/db.h"

namespace db {

namespace {

class QueueWorker {
 public:
  ~QueueWorker() { Stop(); }

  void Push(QueueItem item) {
    std::unique_lock lk(mu_);
    space_.wait(lk, [&] { return items_.size() < kQueueCapacity; });
    items_.push_back(std::move(item));
    if (!alive_) {
      // A worker started while a Stop was under way may have ended since: reap it first.
      if (thread_.joinable()) thread_.join();
      alive_ = true;
      thread_ = std::thread([this] { Run(); });
    }
    ready_.notify_one();
  }

  // Runs what is queued, then ends the worker; a later Push starts a new one.
  void Stop() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      ready_.notify_all();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    std::lock_guard lk(mu_);
    stop_ = false;
  }

  size_t Length() {
    std::lock_guard lk(mu_);
    return items_.size() + running_;
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      // An empty queue is looked at again every 2 seconds, or as soon as an item arrives.
      ready_.wait_for(lk, std::chrono::seconds(2), [&] { return !items_.empty() || stop_; });
      if (items_.empty()) {
        if (stop_) {
          alive_ = false;
          return;
        }
        continue;
      }
      QueueItem item = std::move(items_.front());
      items_.pop_front();
      running_ = 1;
      space_.notify_one();
      lk.unlock();
      if (item.DB) (void)item.DB->ExecArgs(item.Query, item.Params);
      lk.lock();
      running_ = 0;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<QueueItem> items_;
  size_t running_ = 0;
  bool stop_ = false;
  bool alive_ = false;  // a worker is running (it may be one that Stop is joining)
  std::thread thread_;
};

// The process-wide queue, made on first use; the holder's destruction at process exit stops
// the worker after it has run what is queued.
core::ProcessWide<QueueWorker, core::KeepReplaced::kYes> g_queue;
std::once_flag g_queue_once;

QueueWorker& Worker() {
  std::call_once(g_queue_once, [] { g_queue.Set(std::make_shared<QueueWorker>()); });
  return *g_queue.Get();
}

}  // namespace

void Database::QueueArgs(std::string_view query, std::vector<Arg> args) const {
  Worker().Push(QueueItem{DB, std::string(query), std::move(args)});
}

void StopQueue() { Worker().Stop(); }
size_t QueueLength() { return Worker().Length(); }

}  // namespace db
