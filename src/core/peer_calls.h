// Where the clients report their calls to the platform's peers (the user/account service, the
// prop server, Kafka), so that the operations port can count them without the clients knowing
// of it: one process-wide sink, installed once at start-up (ops::Metrics), called after every
// call with the peer's name, the outcome and the time it took.
//
//   const core::PeerCallTimer timer("prop");
//   auto r = client.Call(...);
//   timer.Done(r ? core::CallResult::kOk : core::CallResult::kError);
//
// Thread-safe: ReportPeerCall is one atomic load when no sink is installed. The sink must be
// thread-safe, must not block, and must stay valid for the life of the process.
#pragma once

#include <chrono>
#include <string_view>

#include "core/clock.h"

namespace core {

enum class CallResult { kOk, kError, kTimeout };

// "ok", "error", "timeout".
std::string_view CallResultName(CallResult result);

using PeerCallSink = void (*)(std::string_view peer, CallResult result,
                              std::chrono::nanoseconds took);

// Installs the sink; null removes it.
void SetPeerCallSink(PeerCallSink sink);

void ReportPeerCall(std::string_view peer, CallResult result, std::chrono::nanoseconds took);

// Times one call from construction to Done.
class PeerCallTimer {
 public:
  explicit PeerCallTimer(std::string_view peer) : peer_(peer), start_(SteadyNow()) {}
  void Done(CallResult result) const { ReportPeerCall(peer_, result, SteadyNow() - start_); }

 private:
  std::string_view peer_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace core
