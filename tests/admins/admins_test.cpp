// The club settings endpoints end to end: signed requests through real HTTP to the admin router,
// the statements on a MariaDB database of the test's own, the answers and the debug lines.
// Needs the servers of scripts/stack.sh (CLUB_MYSQL_ADDR and the others); fails without them.
#include "admins/admins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "admin/admin.h"
#include "config/config.h"
#include "core/logs.h"
#include "form/form.h"
#include "http/http.h"
#include "store/db/dbx.h"
#include "support/admin_server.h"
#include "tools/md5.h"

namespace {

using testing::HasSubstr;
using testsupport::Client;

// Serves a single test, which both configures it as the server's debug_token and sends it as the
// form field "token", so the two must stay equal.
constexpr const char* kToken = "debug-token-1";

// One server, with its database and log, serves the whole suite. Tests that look at columns
// therefore insert their own club and look for its id, rather than counting rows or log lines.
class ClubSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The lambda adds one extra route, /v1/admin/raises, which exists only for
    // RaisedFailureLogsButAnswersNothing.
    server_ = new testsupport::AdminServer("admins_test", "", [](http::Router& router) {
      // A handler of the same pattern whose operation fails by raising, as a lost peer does.
      router.POST("/v1/admin/raises", [](http::Context& c) {
        // The order of declarations matters: answer holds references to req and rsp, so both must
        // be declared first and be destroyed after it, also while the exception unwinds the
        // handler.
        admins::SetCateReq req;
        admins::SetCateRsp rsp = admins::Succeeded<admins::SetCateRsp>();
        admins::AnswerStep answer(c, rsp, [&] { logs::Debugf("Raises: body: %#v", &req); });
        // Bind returns true on failure, so a bad form returns here and never reaches the throw.
        // The test sends a non-zero clubid (4242) to get past this line.
        if (c.Bind(req)) return admins::FailParams(rsp);
        throw std::runtime_error("peer lost");
      });
    });
  }

  static void TearDownTestSuite() { delete server_; }

  // Puts every test into release mode without a debug token, so a test that calls Configure with
  // other settings need not undo them.
  void SetUp() override { Configure("release", ""); }

  // The token is placed between double quotes in the YAML line without escaping, so it must
  // contain no quote or backslash.
  static void Configure(const std::string& run_mode, const std::string& debug_token) {
    server_->Configure("debug_token: \"" + debug_token + "\"\n", run_mode);
  }

  // A new club row; returns its id.
  static int64_t NewClub(const std::string& region = "10", int cate = 0, int64_t manager = 5001) {
    // Region, category and manager are what the tests change later. Their defaults (10, 0, 5001)
    // are the values the refusal tests expect to find untouched.
    auto r = server_->db().pool()->Exec(
        "INSERT INTO club_friends (manage_game_user_id, name, region, club_cate) "
        "VALUES (?, 'club', ?, ?)",
        manager, region, cate);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // EXPECT does not end the test, so after a failed insert the caller goes on with id 0, which
    // the endpoints refuse as a bad parameter.
    return r.has_value() ? r->last_insert_id : 0;
  }
  static std::string Column(int64_t id, const std::string& column) {
    std::string value = "<none>";
    core::Error err = server_->db()
                          .pool()
                          ->QueryRow("SELECT `" + column + "` FROM club_friends WHERE id = ?", id)
                          .Scan(&value);
    EXPECT_FALSE(err) << err.Text();
    return value;
  }

  // Posts `fields` (URL-encoded) signed with the key; returns the answer's body.
  static std::string PostSigned(const std::string& path, const std::string& fields,
                                const std::string& query = "") {
    // Only `fields` goes into Signed. The query is appended to the path afterwards and stays
    // outside the signature, which SignedRequestTakesNothingFromTheQuery relies on.
    return Post(path + query, testsupport::AdminServer::Signed(fields));
  }
  // Sends the body exactly as given, without a signature. Refusals too must arrive as status 200
  // with JSON, since the outcome is told only by the body. A missing answer becomes a text that
  // equals no expected body.
  static std::string Post(const std::string& target, const std::string& body,
                          const std::string& content_type = "application/x-www-form-urlencoded") {
    auto r = server_->Send("POST", target, body, content_type);
    if (!r) return "<no answer>";
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    return r->body;
  }

  static std::string LogText() { return server_->LogText(); }

  static inline testsupport::AdminServer* server_ = nullptr;
};

// These are whole bodies compared byte for byte, so member order and spacing count. The three
// failures share status 99 and differ only in msg.
constexpr const char* kOk = R"({"status":0,"msg":"操作成功"})";
constexpr const char* kParams = R"({"status":99,"msg":"参数错误"})";
constexpr const char* kFailed = R"({"status":99,"msg":"操作失败"})";
constexpr const char* kNotChanged = R"({"status":99,"msg":"修改失败"})";

TEST_F(ClubSettingsTest, BindingFailuresAnswerParams) {
  const int64_t club = NewClub();
  const std::string id = std::to_string(club);
  // The members are std::string because several fields are built from the new club's id at run
  // time; a const char* into such a temporary would dangle.
  struct Case {
    std::string path, fields;
  } cases[] = {
      {"/v1/admin/setCate", ""},  // a form with only "sign"
      {"/v1/admin/setCate", "clubid=0"},
      {"/v1/admin/setCate", "clubid=12a"},
      {"/v1/admin/setCate", "clubid=+" + id + "0000000000000000000"},  // does not fit
      {"/v1/admin/setRegion", "clubid=" + id},                         // region missing
      {"/v1/admin/setRegion", "clubid=" + id + "&region="},
      {"/v1/admin/replaceManage", "clubid=" + id},
      {"/v1/admin/replaceManage", "clubid=" + id + "&userid=0"},
      {"/v1/admin/replaceManage", "userid=7"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(PostSigned(tc.path, tc.fields), kParams) << tc.path << " " << tc.fields;
  }
  // After all refused requests the row must still hold the values NewClub wrote, which shows that
  // binding failed before any statement changed it.
  EXPECT_EQ(Column(club, "club_cate"), "0");
  EXPECT_EQ(Column(club, "region"), "10");
  EXPECT_EQ(Column(club, "manage_game_user_id"), "5001");
}

// The first request turns category 0 into 2. Repeating it changes no row, and an id 100000 higher
// names no row; both get the same failure answer, so a caller cannot tell them apart.
TEST_F(ClubSettingsTest, SetCate) {
  const int64_t club = NewClub();
  const std::string form = "clubid=" + std::to_string(club);
  EXPECT_EQ(PostSigned("/v1/admin/setCate", form), kOk);
  EXPECT_EQ(Column(club, "club_cate"), "2");
  EXPECT_EQ(PostSigned("/v1/admin/setCate", form), kFailed);  // already 2: no row changed
  EXPECT_EQ(PostSigned("/v1/admin/setCate", "clubid=" + std::to_string(club + 100000)), kFailed);
  EXPECT_THAT(LogText(), HasSubstr("admins::SetCate("));
  EXPECT_THAT(LogText(),
              HasSubstr("SetCate:  body: &admins.SetCateReq{ClubID:" + std::to_string(club) + "}"));
}

// Region is bound as text, as the quotes around 3301 in the log line show. Setting the same region
// twice fails the second time because no row changes.
TEST_F(ClubSettingsTest, ReRegion) {
  const int64_t club = NewClub("10");
  const std::string id = std::to_string(club);
  EXPECT_EQ(PostSigned("/v1/admin/setRegion", "clubid=" + id + "&region=3301"), kOk);
  EXPECT_EQ(Column(club, "region"), "3301");
  EXPECT_EQ(PostSigned("/v1/admin/setRegion", "clubid=" + id + "&region=3301"), kFailed);
  EXPECT_THAT(LogText(), HasSubstr("ReRegion:  body: &admins.ReRegionReq{ClubID:" + id +
                                   ", Region:\"3301\"}"));
}

// Follows the same pattern of change, repeat and unknown club, but this endpoint reports an
// unchanged row with kNotChanged instead of kFailed.
TEST_F(ClubSettingsTest, ReplaceManage) {
  const int64_t club = NewClub("10", 0, 5001);
  const std::string id = std::to_string(club);
  // Any non-zero user id is written, also one of no known user.
  EXPECT_EQ(PostSigned("/v1/admin/replaceManage", "clubid=" + id + "&userid=987654"), kOk);
  EXPECT_EQ(Column(club, "manage_game_user_id"), "987654");
  EXPECT_EQ(PostSigned("/v1/admin/replaceManage", "clubid=" + id + "&userid=987654"), kNotChanged);
  EXPECT_EQ(PostSigned("/v1/admin/replaceManage",
                       "clubid=" + std::to_string(club + 100000) + "&userid=1"),
            kNotChanged);
  EXPECT_THAT(LogText(), HasSubstr("ReplaceManage: body: &admins.ReplaceManageReq{ClubID:" + id +
                                   ", UserID:987654}"));
}

TEST_F(ClubSettingsTest, JsonBodyBindsLikeTheForm) {
  // Debug mode is what lets the unsigned Post calls below through.
  Configure("debug", "");  // a JSON body carries no signed form
  const int64_t club = NewClub("10");
  const std::string id = std::to_string(club);
  EXPECT_EQ(
      Post("/v1/admin/setRegion", R"({"clubid":)" + id + R"(,"region":"77"})", "application/json"),
      kOk);
  EXPECT_EQ(Column(club, "region"), "77");
  // In JSON the id must be a number: the same digits in quotes are refused, although a form
  // carries them as text. The region stays 77, not 78.
  EXPECT_EQ(Post("/v1/admin/setRegion", R"({"clubid":")" + id + R"(","region":"78"})",
                 "application/json"),
            kParams);
  EXPECT_EQ(Column(club, "region"), "77");
}

TEST_F(ClubSettingsTest, SignedRequestTakesNothingFromTheQuery) {
  const int64_t club = NewClub("10");
  const std::string id = std::to_string(club);
  // The region comes only from the unsigned query: refused for a signed request ...
  EXPECT_EQ(PostSigned("/v1/admin/setRegion", "clubid=" + id, "?region=66"), kParams);
  EXPECT_EQ(Column(club, "region"), "10");
  // ... but bound as usual for a request admitted by the debug token.
  Configure("release", kToken);
  // Sends the same clubid and query as the refused request, with a token in place of the
  // signature. The column still held 10 before this line, so 66 can only come from this request.
  EXPECT_EQ(Post("/v1/admin/setRegion?region=66", "clubid=" + id + "&token=" + kToken), kOk);
  EXPECT_EQ(Column(club, "region"), "66");
}

TEST_F(ClubSettingsTest, RaisedFailureLogsButAnswersNothing) {
  Configure("debug", "");
  // Uses a raw client because Post expects an answer with a status and content type, and here the
  // connection closes without one.
  Client client(server_->port());
  ASSERT_TRUE(client.Send(Client::Request("POST", "/v1/admin/raises", "clubid=4242")));
  EXPECT_TRUE(client.ClosedByServer());
  // The logged 4242 shows that the callback given to AnswerStep runs after Bind has filled req,
  // even though the handler leaves by an exception.
  EXPECT_THAT(LogText(), HasSubstr("Raises: body: &admins.SetCateReq{ClubID:4242}"));
  EXPECT_THAT(LogText(), HasSubstr("peer lost"));
  // The server goes on serving.
  EXPECT_EQ(Post("/v1/admin/setCate", "clubid=0"), kParams);
}

}  // namespace
