// The deferred-statement queue: one per process, FIFO, with one worker thread that runs each
// item with Exec and ignores the result. Database::Queue appends to it. The worker starts with
// the first item; StopQueue() (also run at process exit) runs what is queued and joins it. The
// queue holds at most kQueueCapacity items: a caller of Queue waits while it is full.
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "store/db/driver.h"

namespace db {

// One deferred statement.
struct QueueItem {
  std::shared_ptr<Pool> DB;
  std::string Query;
  std::vector<Arg> Params;
};

inline constexpr size_t kQueueCapacity = 10000;
void StopQueue();
// Tests: the number of items not yet run.
size_t QueueLength();

}  // namespace db
