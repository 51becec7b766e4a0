// The answer writer alone: the bytes of an answer for each way it is framed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/answer_writer.h"

namespace {

using http::internal::Framing;

TEST(AnswerWriter, FramesEachKindOfAnswer) {
  // The date is passed in rather than taken from the clock, so whole answers can be compared byte
  // for byte.
  constexpr std::string_view kDate = "Mon, 02 Jan 2006 15:04:05 GMT";
  const std::vector<std::pair<std::string, std::string>> cors = {
      {"Access-Control-Allow-Origin", "*"}, {"X-A", "1"}};
  struct Case {
    const char* name;
    unsigned status;
    // When empty, the Content-Type line is left out altogether.
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    // Its size is what Content-Length announces, even for HEAD, which sends no body: "404 page not
    // found" gives 18. A 204 drops both the length and the body, whatever is passed here.
    std::string body;
    // `{}` is an HTTP/1.1 connection that stays open, which needs no Connection line. HTTP/1.0 has
    // to be told keep-alive explicitly, and `close` wins when both flags are set. The status line
    // says HTTP/1.1 in either case.
    Framing framing;
    std::string want;
  } cases[] = {
      {"headers in order, then Date and the length",
       200,
       "application/json; charset=utf-8",
       cors,
       "{}",
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Access-Control-Allow-Origin: *\r\nX-A: 1\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      {"no content type, empty body",
       200,
       "",
       {},
       "",
       {},
       "HTTP/1.1 200 OK\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"204 has neither length nor body",
       204,
       "",
       cors,
       "ignored",
       {},
       "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nX-A: 1\r\n"
       "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n\r\n"},
      {"HEAD announces the length without the body",
       404,
       "text/plain",
       {},
       "404 page not found",
       {.head = true},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
       "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 18\r\n\r\n"},
      {"closing",
       413,
       "text/plain; charset=utf-8",
       {},
       "413 Request Entity Too Large",
       {.close = true},
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
       "413 Request Entity Too Large"},
      {"HTTP/1.0 kept alive",
       200,
       "",
       {},
       "hi",
       {.http10 = true},
       "HTTP/1.1 200 OK\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 2\r\n"
       "Connection: keep-alive\r\n\r\nhi"},
      {"HTTP/1.0 closing",
       200,
       "",
       {},
       "hi",
       {.close = true, .http10 = true},
       "HTTP/1.1 200 OK\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nhi"},
      {"a status outside the common ones",
       501,
       "",
       {},
       "",
       {.close = true},
       "HTTP/1.1 501 Not Implemented\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  // One buffer serves all cases and starts with stale text, so the writer must replace its
  // contents. If it appended, even the first comparison would fail.
  std::string out = "left over from the previous answer";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::internal::WriteAnswer(out, tc.status, tc.content_type, tc.headers, tc.body, kDate,
                                tc.framing);
    EXPECT_EQ(out, tc.want);
  }
}

TEST(AnswerWriter, DateIsAnHttpDate) {
  // The value depends on the clock, so only the fixed parts of the format are checked. The length
  // comes first because substr throws when its start lies beyond the end.
  const std::string date(http::internal::HttpDate());
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  ASSERT_EQ(date.size(), 29u) << date;
  // The separator follows the three-letter weekday.
  EXPECT_EQ(date.substr(3, 2), ", ");
  // Offset 25 leaves the last four of the 29 characters.
  EXPECT_EQ(date.substr(25), " GMT");
}

}  // namespace
