// The admin API's front: the router with its run mode, the one global middleware
// `Authorization` (cross-origin headers and the request signature), the route table under
// "/v1", and the signing functions of the package `tools`.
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

namespace tools {

// A signed form: each key with one (already escaped) value.
using Values = std::map<std::string, std::string>;

// The keys other than "sign" in ascending byte order, each as key=value, joined with "&".
std::string JoinStr(const Values& values);

// The uppercase hexadecimal MD5 of JoinStr(values) + "&token=" + key.
std::string Md5(const Values& values, std::string_view key);

// {true, ""} when values["sign"] equals Md5(values, key) without regard to case; otherwise
// false with "验证参数缺失" (empty key) or "签名验证失败". Compares in constant time.
std::pair<bool, std::string> VerifyMd5(const Values& values, std::string_view key);

// The signed form of a request: every key of its body form with its first value escaped as a
// URL query component.
Values SignedForm(const form::Values& body_form);

// VerifyMd5(SignedForm(body_form), key), without building the map.
std::pair<bool, std::string> VerifyBodyForm(const form::Values& body_form, std::string_view key);

// Constant-time comparisons: exact, and without regard to ASCII case. Only the lengths show.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
bool ConstantTimeEqualFold(std::string_view a, std::string_view b);

}  // namespace tools
