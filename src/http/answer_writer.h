// The answer writer (internal to the http library): the bytes of one HTTP/1.1 answer, built
// from its status, headers and body. A pure function of its arguments but for HttpDate, which
// reads the clock; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace http::internal {

// How an answer is framed for the request it answers.
struct Framing {
  bool head = false;    // the request was HEAD: the body's length is announced, the body not sent
  bool close = false;   // the connection closes after the answer: "Connection: close"
  bool http10 = false;  // the client speaks HTTP/1.0: a kept connection says "keep-alive"
};

// The reason phrase of a status: "OK", "Not Found", ...; empty for a status without one.
std::string_view Reason(unsigned status);

// The Date header's value for the current second ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted
// once a second per thread; valid until the thread calls it again.
std::string_view HttpDate();

// Replaces `out` with the answer: the status line; Content-Type when `content_type` is not
// empty; `headers` in order; Date; Content-Length, except for a status without a body (1xx,
// 204, 304); "Connection: close" or, for HTTP/1.0, "Connection: keep-alive"; the blank line;
// the body, unless the status has none or the request was HEAD.
void WriteAnswer(std::string& out, unsigned status, std::string_view content_type,
                 std::span<const std::pair<std::string, std::string>> headers,
                 std::string_view body, std::string_view date, const Framing& framing);

}  // namespace http::internal
