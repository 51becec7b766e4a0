// The date of HTTP headers (RFC 9110's IMF-fixdate, "Mon, 02 Jan 2006 15:04:05 GMT"), in UTC
// whatever the locale. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

std::string HttpDate(std::chrono::system_clock::time_point t);

// Parses HttpDate's form; an error ("invalid date: <text>") for anything else.
Result<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace core
