#include "clients/ali/retry.h"

#include <algorithm>

namespace ali {

bool Retried(int attempts, bool answered, long status, const ProducerOptions& options) {
  const auto& final_statuses = options.no_retry_status;
  if (answered &&
      std::find(final_statuses.begin(), final_statuses.end(), status) != final_statuses.end()) {
    return false;
  }
  return attempts <= options.retries;
}

std::chrono::milliseconds RetryDelay(int failure, const ProducerOptions& options) {
  std::chrono::milliseconds wait = options.base_retry_backoff;
  // Doubling stops at the cap, so a large failure number cannot overflow.
  for (int i = 1; i < failure && wait < options.max_retry_backoff; ++i) wait *= 2;
  return std::min(wait, options.max_retry_backoff);
}

}  // namespace ali
