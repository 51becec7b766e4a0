// POST "/admin/alitest": one test record to the log service through a newly started producer.
// Not the handler pattern: nothing is bound, nothing logged at debug level, nothing written, so
// the router answers HTTP 200 with an empty body.
#include <cstdio>

#include "admins/cards.h"
#include "clients/ali/ali.h"
#include "core/console.h"

namespace admins {

void AliTest(http::Context&) {
  core::ConsoleLine(stderr, "----- test ----- ");
  // Replaces the producer in use; the one replaced sends what it holds and is freed.
  ali::StartProducer();
  ali::SendLog("promoter_game_room_logs", "127.0.0.1", {{"uuid", "test"}});
}

}  // namespace admins
