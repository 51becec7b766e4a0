// Request ids end to end: an "X-Request-Id" that is a short safe token is kept, anything else
// is replaced by a new id; the answer echoes it, and every service-log line the request causes
// (the handler's, the store's) carries it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "core/request_scope.h"
#include "core/text.h"
#include "support/admin_server.h"

namespace {

using ::testing::HasSubstr;

// The log lines that mention `needle`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(RequestIdTest, SafeTokensOnly) {
  const std::string longest(core::kMaxRequestIdLength, 'a');
  struct Case {
    std::string id;
    bool safe;
  } cases[] = {
      {"abc-123", true},      {"A.b_c:9", true},      {longest, true},      {"", false},
      {longest + "a", false}, {"has space", false},   {"a\r\nX: y", false}, {"semi;colon", false},
      {"quote\"", false},     {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::SafeRequestId(c.id), c.safe) << c.id;
  const std::string a = core::NewRequestId(), b = core::NewRequestId();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
}

TEST(RequestIdTest, EchoedAndWrittenInEveryLineTheRequestCauses) {
  testsupport::AdminServer server("request_id_test");
  auto insert = server.db().pool()->Exec("INSERT INTO club_friends (id, name) VALUES (7001, 'c')");
  ASSERT_TRUE(insert.has_value()) << insert.error().Text();

  struct Case {
    std::string header;  // the X-Request-Id sent; empty: none
    bool kept;
  } cases[] = {{"trace-7001.a", true},
               {"", false},
               {"bad id with spaces", false},
               {std::string(core::kMaxRequestIdLength + 1, 'x'), false}};
  int region = 100;
  for (const auto& c : cases) {
    ++region;
    testsupport::Client client(server.port());
    const std::string extra = c.header.empty() ? "" : "X-Request-Id: " + c.header + "\r\n";
    auto r =
        client.Do("POST", "/v1/admin/setRegion",
                  testsupport::AdminServer::Signed(text::Sprintf("clubid=7001&region=%d", region)),
                  "application/x-www-form-urlencoded", extra);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->body, HasSubstr("\"status\":0"));
    const std::string id = r->Header("X-Request-Id");
    if (c.kept) {
      EXPECT_EQ(id, c.header);
    } else {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    }
    const std::string log = server.LogText();
    // The store's statement line and the handler's answer line, each with the id after the tag.
    const auto store = LinesWith(log, text::Sprintf("SET `region` = %d ", region));
    const auto handler = LinesWith(log, text::Sprintf("Region:\"%d\"}", region));
    ASSERT_EQ(store.size(), 1u) << log;
    ASSERT_EQ(handler.size(), 1u) << log;
    for (const std::string& line : {store[0], handler[0]}) {
      EXPECT_TRUE(std::regex_search(line, std::regex("^[0-9/ :.]+ +\\[(INF|DBG)\\] rid=" + id +
                                                     " [a-zA-Z:_]+\\([0-9]+\\): ")))
          << line;
    }
  }
  // A request refused by the signature check still gets its id in the answer.
  testsupport::Client client(server.port());
  auto refused = client.Do("POST", "/v1/admin/setRegion", "clubid=7001&region=1",
                           "application/x-www-form-urlencoded", "X-Request-Id: refused-1\r\n");
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->body, HasSubstr("401"));
  EXPECT_EQ(refused->Header("X-Request-Id"), "refused-1");
  // Outside a request, lines carry no id.
  EXPECT_EQ(LinesWith(server.LogText(), "rid=").size(), 8u);
}

}  // namespace
