/*
 * Passes each reported peer call to one process-wide function pointer held in an atomic, and drops
 * the report while the pointer is null.
 */
#include "core/peer_calls.h"

#include <atomic>

namespace core {

namespace {
std::atomic<PeerCallSink> sink{nullptr};
}  // namespace

std::string_view CallResultName(CallResult result) {
  switch (result) {
    case CallResult::kOk:
      return "ok";
    case CallResult::kTimeout:
      return "timeout";
    case CallResult::kError:
      break;
  }
  return "error";
}

void SetPeerCallSink(PeerCallSink s) { sink.store(s); }

void ReportPeerCall(std::string_view peer, CallResult result, std::chrono::nanoseconds took) {
  // One load serves both test and call, so a concurrent removal cannot cause a null call.
  if (PeerCallSink s = sink.load(std::memory_order_acquire)) s(peer, result, took);
}

}  // namespace core
