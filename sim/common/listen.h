// The listening socket every simulator serves from: TCP on 127.0.0.1 only (the simulators stand
// in for the platform's services in tests and the local stack, never for outside clients).
#pragma once

#include <cstdint>

#include "core/error.h"

namespace simnet {

struct Listening {
  int fd = -1;        // close-on-exec, SO_REUSEADDR; the caller owns and closes it
  uint16_t port = 0;  // the port bound (the one chosen when 0 was asked for)
};

// Binds and listens on 127.0.0.1:`port` (0: a free port). The error names the address and the
// system's reason ("listen 127.0.0.1:8080: Address already in use").
core::Result<Listening> ListenLoopback(uint16_t port, int backlog = 512);

}  // namespace simnet
