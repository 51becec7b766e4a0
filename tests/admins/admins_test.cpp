// The club settings endpoints end to end: signed requests through real HTTP to the admin router,
// the statements on a MariaDB database of the test's own, the answers and the debug lines.
// Needs the servers of scripts/stack.sh (CLUB_MYSQL_ADDR and the others); fails without them.
#include "admins/admins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mysql.h>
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
#include "tools/md5.h"
#include "config/config.h"
#include "core/logs.h"
#include "form/form.h"
#include "http/client.h"
#include "http/http.h"
#include "store/db/dbx.h"

namespace {

using testhttp::Client;
using testing::HasSubstr;

constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr const char* kToken = "debug-token-1";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A plain MariaDB connection of the test's own, for setting rows up and reading them back.
class Sql {
 public:
  bool Connect(const std::string& db) {
    const std::string addr = Env("CLUB_MYSQL_ADDR");
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host_ = addr.substr(0, colon);
    port_ = static_cast<unsigned>(std::stoul(addr.substr(colon + 1)));
    conn_ = mysql_init(nullptr);
    return mysql_real_connect(conn_, host_.c_str(), Env("CLUB_MYSQL_USER").c_str(),
                              Env("CLUB_MYSQL_PASSWORD").c_str(), db.empty() ? nullptr : db.c_str(),
                              port_, nullptr, CLIENT_MULTI_STATEMENTS) != nullptr;
  }
  ~Sql() {
    if (conn_) mysql_close(conn_);
  }
  std::string Error() const { return conn_ ? mysql_error(conn_) : "no connection"; }

  // Runs statements (several may be given); false on the first failure.
  bool Run(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return false;
    do {
      if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
    } while (mysql_next_result(conn_) == 0);
    return mysql_errno(conn_) == 0;
  }
  int64_t InsertId() const { return static_cast<int64_t>(mysql_insert_id(conn_)); }

  // The first column of the first row, as text ("<none>" without a row).
  std::string Value(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return "<error " + Error() + ">";
    MYSQL_RES* r = mysql_store_result(conn_);
    std::string out = "<none>";
    if (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr) out = row[0] ? row[0] : "NULL";
    if (r) mysql_free_result(r);
    return out;
  }

  const std::string& Host() const { return host_; }
  unsigned Port() const { return port_; }

 private:
  MYSQL* conn_ = nullptr;
  std::string host_;
  unsigned port_ = 0;
};

class ClubSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Env("CLUB_MYSQL_ADDR").empty()) << "CLUB_MYSQL_ADDR is not set: start "
                                                    "scripts/stack.sh (scripts/test does)";
    std::random_device rd;
    db_name_ = "admins_test_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 100000);
    sql_ = new Sql;
    ASSERT_TRUE(sql_->Connect("")) << sql_->Error();
    ASSERT_TRUE(sql_->Run("CREATE DATABASE " + db_name_ + " CHARACTER SET utf8mb4"))
        << sql_->Error();
    ASSERT_TRUE(sql_->Run("USE " + db_name_)) << sql_->Error();
    for (const auto& entry : std::filesystem::directory_iterator(Env("CLUB_SCHEMA_DIR"))) {
      if (entry.path().extension() != ".sql") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      ASSERT_TRUE(sql_->Run(text.str())) << entry.path() << ": " << sql_->Error();
    }
    core::Error err = dbx::ConnMySQL(Env("CLUB_MYSQL_ADDR"), db_name_, Env("CLUB_MYSQL_USER"),
                                     Env("CLUB_MYSQL_PASSWORD"), 4, 16);
    ASSERT_FALSE(err) << err.Text();

    log_dir_ = std::filesystem::temp_directory_path() / db_name_;
    std::filesystem::create_directories(log_dir_);
    logs::Init(log_dir_.string(), "admins", logs::kDebug, true);

    router_ = new http::Router;
    admin::Register(*router_);
    // A handler of the same pattern whose operation fails by raising, as a lost peer does.
    router_->POST("/v1/admin/raises", [](http::Context& c) {
      admins::SetCateReq req;
      admins::SetCateRsp rsp = admins::Succeeded<admins::SetCateRsp>();
      admins::AnswerStep answer(c, rsp, [&] { logs::Debugf("Raises: body: %#v", &req); });
      if (c.Bind(req)) return admins::FailParams(rsp);
      throw std::runtime_error("peer lost");
    });
    http::Options options;
    options.address = "127.0.0.1";
    server_ = new http::Server(options, *router_);
    err = server_->Start();
    ASSERT_FALSE(err) << err.Text();
  }

  static void TearDownTestSuite() {
    delete server_;
    delete router_;
    dbx::Close();
    if (sql_) (void)sql_->Run("DROP DATABASE IF EXISTS " + db_name_);
    delete sql_;
    logs::Init("", "", logs::kInfo, false);
    std::error_code ec;
    std::filesystem::remove_all(log_dir_, ec);
  }

  void SetUp() override { Configure("release", ""); }

  static void Configure(const std::string& run_mode, const std::string& debug_token) {
    core::Error err = config::LoadYaml("port: 8080\nrun_mode: " + run_mode + "\nsign_key: \"" +
                                       kKey + "\"\ndebug_token: \"" + debug_token + "\"\n");
    ASSERT_FALSE(err) << err.Text();
  }

  // A new club row; returns its id.
  static int64_t NewClub(const std::string& region = "10", int cate = 0, int64_t manager = 5001) {
    EXPECT_TRUE(sql_->Run(
        "INSERT INTO club_friends (manage_game_user_id, name, region, club_cate) VALUES (" +
        std::to_string(manager) + ", 'club', '" + region + "', " + std::to_string(cate) + ")"))
        << sql_->Error();
    return sql_->InsertId();
  }
  static std::string Column(int64_t id, const std::string& column) {
    return sql_->Value("SELECT `" + column +
                       "` FROM club_friends WHERE id = " + std::to_string(id));
  }

  // Posts `fields` (URL-encoded) signed with the key; returns the answer's body.
  static std::string PostSigned(const std::string& path, const std::string& fields,
                                const std::string& query = "") {
    form::Values v;
    EXPECT_FALSE(form::ParseQuery(fields, v));
    const std::string sign = tools::Md5(tools::SignedForm(v), kKey);
    return Post(path + query, (fields.empty() ? "" : fields + "&") + "sign=" + sign);
  }
  static std::string Post(const std::string& target, const std::string& body,
                          const std::string& content_type = "application/x-www-form-urlencoded") {
    Client client(server_->Port());
    auto r = client.Do("POST", target, body, content_type);
    if (!r) return "<no answer>";
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    return r->body;
  }

  static std::string LogText() {
    logs::FlushForTest();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  static inline Sql* sql_ = nullptr;
  static inline std::string db_name_;
  static inline std::filesystem::path log_dir_;
  static inline http::Router* router_ = nullptr;
  static inline http::Server* server_ = nullptr;
};

constexpr const char* kOk = R"({"status":0,"msg":"操作成功"})";
constexpr const char* kParams = R"({"status":99,"msg":"参数错误"})";
constexpr const char* kFailed = R"({"status":99,"msg":"操作失败"})";
constexpr const char* kNotChanged = R"({"status":99,"msg":"修改失败"})";

TEST_F(ClubSettingsTest, BindingFailuresAnswerParams) {
  const int64_t club = NewClub();
  const std::string id = std::to_string(club);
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
  EXPECT_EQ(Column(club, "club_cate"), "0");
  EXPECT_EQ(Column(club, "region"), "10");
  EXPECT_EQ(Column(club, "manage_game_user_id"), "5001");
}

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

TEST_F(ClubSettingsTest, ReRegion) {
  const int64_t club = NewClub("10");
  const std::string id = std::to_string(club);
  EXPECT_EQ(PostSigned("/v1/admin/setRegion", "clubid=" + id + "&region=3301"), kOk);
  EXPECT_EQ(Column(club, "region"), "3301");
  EXPECT_EQ(PostSigned("/v1/admin/setRegion", "clubid=" + id + "&region=3301"), kFailed);
  EXPECT_THAT(LogText(), HasSubstr("ReRegion:  body: &admins.ReRegionReq{ClubID:" + id +
                                   ", Region:\"3301\"}"));
}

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
  Configure("debug", "");  // a JSON body carries no signed form
  const int64_t club = NewClub("10");
  const std::string id = std::to_string(club);
  EXPECT_EQ(
      Post("/v1/admin/setRegion", R"({"clubid":)" + id + R"(,"region":"77"})", "application/json"),
      kOk);
  EXPECT_EQ(Column(club, "region"), "77");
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
  EXPECT_EQ(Post("/v1/admin/setRegion?region=66", "clubid=" + id + "&token=" + kToken), kOk);
  EXPECT_EQ(Column(club, "region"), "66");
}

TEST_F(ClubSettingsTest, RaisedFailureLogsButAnswersNothing) {
  Configure("debug", "");
  Client client(server_->Port());
  ASSERT_TRUE(client.Send(Client::Request("POST", "/v1/admin/raises", "clubid=4242")));
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_THAT(LogText(), HasSubstr("Raises: body: &admins.SetCateReq{ClubID:4242}"));
  EXPECT_THAT(LogText(), HasSubstr("peer lost"));
  // The server goes on serving.
  EXPECT_EQ(Post("/v1/admin/setCate", "clubid=0"), kParams);
}

}  // namespace
