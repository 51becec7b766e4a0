// The admin API's front: the router with its run mode, the one global middleware
// `Authorization` (cross-origin headers and the request signature), the route table under
// "/v1". The signing functions are in tools/md5.h.
//
// Thread-safe: Authorization and Cors keep no state and read the configuration on every request;
// the signing functions are pure. Run blocks its caller for the life of the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "form/form.h"
#include "http/http.h"

namespace admin {

// The router's run mode.
enum class Mode { kDebug, kRelease, kTest };

// "debug" or empty → debug, "release" → release, "test" → test; any other text is an error
// that names it.
core::Result<Mode> ParseMode(std::string_view mode);

// The mode the last Run set (debug until then).
Mode RouterMode();

// Registers RequestID and Authorization as the global middleware, in that order, and the route
// table under "/v1", in the table's order.
void Register(http::Router& router);

// What the main routine adds to the admin server.
struct RunOptions {
  http::Observer observer;  // told of every answer (the operations port's metrics)
};

// Sets the router's mode from the first of `modes`, when one is given (a mode ParseMode refuses
// stops the process with a message naming it), builds the router and serves on ":port", all
// interfaces. Returns when serving fails, with that error, or after Shutdown, without one.
core::Error Run(int64_t port, const std::vector<std::string>& modes = {}, RunOptions extra = {});

// The graceful stop of the server Run serves (none: true at once): no new connection, every
// request begun is answered, for at most `grace`; then, when all were answered, the server
// stops and Run returns. False when requests were still running at the end of the grace (the
// server is left to end with the process). Thread-safe; called once, by the main routine.
bool Shutdown(std::chrono::milliseconds grace);

// The middleware that names each request: the "X-Request-Id" header's value when it is a short
// safe token (core::SafeRequestId), otherwise a new id; set on the context (the service log's
// lines for the request carry it) and echoed in the answer's "X-Request-Id" header.
void RequestID(http::Context& c);

// The middleware: with `cross` on, Cors (an OPTIONS request ends there with 204); in debug run
// mode, or with the body form's "token" equal to a non-empty debug token, the request passes;
// otherwise its body form must carry a valid "sign", or it is answered
// {"msg":<reason>,"status":401} and ends. A request admitted by its signature binds from its
// body form only: the URL query is not signed, so it may not add to what was.
void Authorization(http::Context& c);

// Sets the cross-origin headers; an OPTIONS request ends with 204 and no body.
void Cors(http::Context& c);

}  // namespace admin
