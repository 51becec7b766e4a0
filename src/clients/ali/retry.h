// The retry schedule of a failed PutLogs attempt, as pure functions of the attempt.
//
//   if (ali::Retried(batch.attempts, answered, status, options))
//     next_try = now + ali::RetryDelay(batch.attempts, options);
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>

#include "clients/ali/producer.h"

namespace ali {

// Whether a batch whose attempt number `attempts` (1 for the first) just failed is tried again:
// not when the service answered with a status in `no_retry_status` (`answered` false: a
// transport error or a time-out, which is always retried), and not past `retries` retries.
bool Retried(int attempts, bool answered, long status, const ProducerOptions& options);

// The wait after failure number `failure` (1 for the first): min(base * 2^(failure-1), max).
std::chrono::milliseconds RetryDelay(int failure, const ProducerOptions& options);

}  // namespace ali
