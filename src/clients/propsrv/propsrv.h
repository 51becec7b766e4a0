// propsrv: the service's thin wrapper over the prop server client. `Conn` opens the
// process-wide connection at start-up; `OpDataXX` is the one call through which the service
// changes a player's props. `OpDataWithID` is the same call for a caller that must know the
// request id before it is sent and tell "refused" from "no answer" (the club dissolution's
// journal); answers that come after their caller gave up reach the late-answer sink.
//
// Thread-safe. Conn runs once at start-up; OpDataXX may run on any number of threads. The
// connection lives until the process ends (or prop::ShutdownClient).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "clients/pb/user.h"

namespace propsrv {

// Connects to the prop server at addr:port with `timeout` seconds per call (0: the default).
// Logs its failure; on success writes "\n[PropSrv] conn... success!!! \n" to standard output.
// When the first connection fails the client keeps reconnecting in the background.
void Conn(const std::string& addr, int64_t port, int64_t timeout);

// Changes `user`'s props: message 4000 in the player's session when the user has a hall and a
// token, 4001 otherwise; only the lowest bit of `flag` is sent. True when the server answered
// code 0 or 7; a failure is logged and gives false.
bool OpDataXX(const pb::User& user, std::string_view optype,
              const std::map<int32_t, int64_t>& props, std::span<const std::string> ext,
              int64_t flag);

// What a prop change came to.
enum class Outcome {
  kSucceeded,  // answered code 0 or 7
  kRefused,    // answered another code, or nothing was sent (the request never left)
  kUnknown,    // sent, and no answer came in time (time-out, connection dropped meanwhile)
};

// A new request id for OpDataWithID: 32 lowercase hex digits.
std::string NewRequestID();

// As OpDataXX (the same failure line), with the caller's `request_id` (NewRequestID), telling
// the three outcomes apart. Always message 4001: the user's hall and token are not sent.
Outcome OpDataWithID(const std::string& request_id, const pb::User& user, std::string_view optype,
                     const std::map<int32_t, int64_t>& props, std::span<const std::string> ext,
                     int64_t flag);

// Receives every prop-change answer that no caller waits for: the caller timed out, or the
// answer's id matches no request in flight. Runs on the connection's thread: it must be quick
// and must not call the prop client. `succeeded`: the code counts as success (0 or 7).
using LateAnswerSink = void (*)(std::string_view request_id, bool succeeded, int8_t code);
// Installs the sink (null removes it); it serves the current client and any made later by Conn.
void SetLateAnswerSink(LateAnswerSink sink);

}  // namespace propsrv
