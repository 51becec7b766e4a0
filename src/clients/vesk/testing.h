// What tests reach inside an Instance: its connection (time-outs, the in-flight count).
#pragma once

#include "clients/vesk/transport.h"
#include "clients/vesk/vesk.h"

namespace vesk {

FullDuplexTCPClient& TransportForTest(Instance& instance);

}  // namespace vesk
