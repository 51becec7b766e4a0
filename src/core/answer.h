// The answer envelope every admin endpoint writes: HTTP 200, JSON, members in record order.
#pragma once

#include <string>

#include "core/json.h"
#include "core/record.h"

namespace core {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// A complete answer, independent of the HTTP library that sends it.
struct Answer {
  unsigned status = 200;
  std::string content_type = kJsonContentType;
  std::string body;
};

// The answer record (status, msg, and where the endpoint has them is_exist and data) as JSON.
template <Record T>
Answer JsonAnswer(const T& rsp) {
  return Answer{200, kJsonContentType, json::Marshal(rsp)};
}

}  // namespace core
