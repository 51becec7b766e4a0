// propsrv: the service's thin wrapper over the prop server client. `Conn` opens the
// process-wide connection at start-up; `OpDataXX` is the one call through which the service
// changes a player's props.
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

}  // namespace propsrv
