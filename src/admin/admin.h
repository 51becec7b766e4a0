// The admin API's front: the router with its run mode, the one global middleware
// `Authorization` (cross-origin headers and the request signature), the route table under
// "/v1". The signing functions are in tools/md5.h.
//
// Thread-safe: Authorization and Cors keep no state and read the configuration on every request;
// the signing functions are pure. Run blocks its caller for the life of the server.
#pragma once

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

// Registers Authorization as the only global middleware and the route table under "/v1", in
// the table's order.
void Register(http::Router& router);

// Sets the router's mode from the first of `modes`, when one is given (a mode ParseMode refuses
// stops the process with a message naming it), builds the router and serves on ":port", all
// interfaces. Returns only when serving fails, with that error.
core::Error Run(int64_t port, const std::vector<std::string>& modes = {});

// The middleware: with `cross` on, Cors (an OPTIONS request ends there with 204); in debug run
// mode, or with the body form's "token" equal to a non-empty debug token, the request passes;
// otherwise its body form must carry a valid "sign", or it is answered
// {"msg":<reason>,"status":401} and ends. A request admitted by its signature binds from its
// body form only: the URL query is not signed, so it may not add to what was.
void Authorization(http::Context& c);

// Sets the cross-origin headers; an OPTIONS request ends with 204 and no body.
void Cors(http::Context& c);

}  // namespace admin
