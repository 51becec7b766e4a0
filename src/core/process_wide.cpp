/*
 * Deals each calling thread a lasting slot number, in turn.
 */
#include "core/process_wide.h"

namespace core::process_wide_internal {

std::size_t ThreadSlot() {
  static std::atomic<std::size_t> next{0};
  // The 33rd thread draws 32, wrapping to slot 0.
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

}  // namespace core::process_wide_internal
