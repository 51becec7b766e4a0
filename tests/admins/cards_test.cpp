// Cards, user lookup and SMS end to end: signed requests through real HTTP to the admin router,
// the clubs on a MariaDB database of the test's own, and what reaches the user/account service
// simulator. Needs the servers of scripts/stack.sh (CLUB_MYSQL_ADDR and the others); fails
// without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "clients/hprose/hprose.h"
#include "clients/vesk/vesk.h"
#include "core/text.h"
#include "sim/vesk/sim.h"
#include "support/admin_server.h"
#include "support/peers.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Client;
using Command = std::map<std::string, std::string>;

// The old domain is the text that userInfo replaces in avatar addresses, the new one what it puts
// there. Both reach the server only through DomainsYaml.
constexpr const char* kOldDomain = "img.old-site.example";
constexpr const char* kNewDomain = "cdn.new-site.example";

constexpr const char* kOk = R"({"status":0,"msg":"操作成功"})";
constexpr const char* kParams = R"({"status":99,"msg":"参数错误"})";
constexpr const char* kNoClub = R"({"status":99,"msg":"亲友圈或团队赛不存在"})";

// Commands are compared as whole maps, so id and servertype are checked with every command and an
// unexpected text entry fails the test too.
Command Cmd(const std::string& cmd) { return {{"cmd", cmd}, {"id", "0"}, {"servertype", "8"}}; }

// Obj and Map build the two shapes in which the service can return a row: an object with a class
// name and named fields, or a map whose keys may be of other kinds than text. UserInfo2 has to
// handle both.
hprose::Value Obj(std::vector<hprose::ObjectField> fields) {
  return hprose::Object{"users", std::move(fields)};
}
hprose::Value Map(std::vector<hprose::MapEntry> entries) { return hprose::Map(std::move(entries)); }
hprose::Value List(hprose::List items) { return items; }

// Requests go to one shared admin server, and what it passes on is read back from one shared
// service simulator. SetUp clears the simulator, so Calls and Commands cover the current test
// only.
class CardsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::AdminServer("cards_test", DomainsYaml(kOldDomain));
    sim_ = new testsupport::VeskPeer;
  }

  static void TearDownTestSuite() {
    delete sim_;
    delete server_;
  }

  void SetUp() override { sim_->Clear(); }

  // UserInfoShowsThePlayerOnTheNewImageDomain switches the old domain off; restoring it here works
  // even when that test stops early on a failed ASSERT.
  void TearDown() override { server_->Configure(DomainsYaml(kOldDomain)); }

  static std::string DomainsYaml(const std::string& old_domain) {
    return text::Sprintf("avatar_old_domain: \"%s\"\navatar_new_domain: \"%s\"\n", old_domain,
                         kNewDomain);
  }

  // A new club with that manager; its id.
  static int64_t NewClub(int64_t manager = 5001) {
    // A manager of 0 makes a row that exists but that the card endpoints treat as no club;
    // OpCardOnNoClubSendsNothing uses this.
    auto r = server_->db().pool()->Exec(
        "INSERT INTO club_friends (manage_game_user_id, name) VALUES (?, ?)", manager, "club");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.has_value() ? r->last_insert_id : 0;
  }

  // The calls of `method` that reached the user/account service since the test began.
  static std::vector<vesksim::Record> Calls(const std::string& method) {
    std::vector<vesksim::Record> out;
    for (vesksim::Record& call : sim_->sim().Calls()) {
      // Checked before the filter on the method, so a wrongly signed call fails the test even when
      // the caller asked for another method.
      EXPECT_TRUE(call.signature_ok);
      if (call.method == method) out.push_back(std::move(call));
    }
    return out;
  }

  // The command maps sent through LuaCMD since the test began.
  static std::vector<Command> Commands() {
    std::vector<Command> out;
    for (const vesksim::Record& call : Calls("LuaCMD")) {
      Command cmd;
      // A call of another shape still adds an empty map. It then fails the comparison in the test
      // instead of disappearing from the list.
      if (call.args.size() == 1 && call.args[0].is(hprose::Kind::kMap)) {
        for (const hprose::MapEntry& e : call.args[0].AsMap()) {
          // An entry whose key or value is not a text is left out, so a servertype sent as a
          // number would make the map differ from Cmd.
          if (e.key.is_text() && e.value.is_text()) cmd[e.key.AsString()] = e.value.AsString();
        }
      }
      out.push_back(cmd);
    }
    return out;
  }

  static std::string Post(const std::string& path, const std::string& fields) {
    return server_->Post(path, fields);
  }

  static std::string LogText() { return server_->LogText(); }

  static inline testsupport::AdminServer* server_ = nullptr;
  static inline testsupport::VeskPeer* sim_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// OpCard, OpCardV2

TEST_F(CardsTest, OpCardSendsTheSignedAmount) {
  const int64_t club = NewClub();
  // Type 1 keeps the sign of num and the other types in the table reverse it: type 3 with num 5
  // sends -5, and type 3 with num -5 sends 5. The two paths differ only in how the command is
  // written; the family form ends in a space, which is part of the expected text.
  const struct {
    const char* path;
    int64_t type, num;
    const char* cmd;  // %d: the club
  } cases[] = {
      {"/v1/admin/opCard", 1, 5, "family -opCard %d 7 5 "},
      {"/v1/admin/opCard", 3, 5, "family -opCard %d 7 -5 "},
      {"/v1/admin/opCard", 2, 5, "family -opCard %d 7 -5 "},
      {"/v1/admin/opCard", -1, 5, "family -opCard %d 7 -5 "},
      {"/v1/admin/opCard", 1, -5, "family -opCard %d 7 -5 "},
      {"/v1/admin/opCard", 3, -5, "family -opCard %d 7 5 "},
      {"/v1/admin/opCardV2", 3, 5, "lua opCard(%d,7,-5)"},
      {"/v1/admin/opCardV2", 1, 5, "lua opCard(%d,7,5)"},
      {"/v1/admin/opCardV2", 3, -5, "lua opCard(%d,7,5)"},
      // The smallest number has no opposite: it stays itself rather than overflowing.
      {"/v1/admin/opCardV2", 3, INT64_MIN, "lua opCard(%d,7,-9223372036854775808)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::Sprintf("%s type %d num %d", c.path, c.type, c.num));
    // Each round must see only its own command, since ElementsAre expects exactly one.
    sim_->sim().ClearCalls();
    EXPECT_EQ(Post(c.path, text::Sprintf("clubid=%d&opuser=7&num=%d&type=%d", club, c.num, c.type)),
              kOk);
    // The expected command is itself a format with a single %d, filled with the club id that is
    // known only at run time.
    EXPECT_THAT(Commands(), ElementsAre(Cmd(text::Sprintf(c.cmd, club))));
  }
  // The first case is logged with the values of the form, Num:5 and Type:1, so the line shows the
  // input and not the signed amount.
  EXPECT_THAT(
      LogText(),
      HasSubstr(text::Sprintf(
          "ClosureClub: body: &admins.OpCardReq{ClubID:%d, OpUser:7, Num:5, Type:1}", club)));
}

TEST_F(CardsTest, OpCardOnNoClubSendsNothing) {
  // This row exists, unlike club 99999999 below, yet both get the same answer.
  const int64_t no_manager = NewClub(0);
  const int64_t club = NewClub();
  for (const char* path : {"/v1/admin/opCard", "/v1/admin/opCardV2"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Post(path, "clubid=99999999&opuser=7&num=5&type=1"), kNoClub);
    EXPECT_EQ(Post(path, text::Sprintf("clubid=%d&opuser=7&num=5&type=1", no_manager)), kNoClub);
    // Club ids are 32-bit: one beyond names no club, not the club of its low 32 bits.
    EXPECT_EQ(Post(path, text::Sprintf("clubid=%d&opuser=7&num=5&type=1", club + (1LL << 32))),
              kNoClub);
    // Adding or subtracting 2^32 leaves the low 32 bits as they are: for club 7 the ids would be
    // 4294967303 and -4294967289, and cutting either to 32 bits gives 7 again. The real club has a
    // manager, so a truncated id would send a command and fail the test.
    EXPECT_EQ(Post(path, text::Sprintf("clubid=%d&opuser=7&num=5&type=1", club - (1LL << 32))),
              kNoClub);
  }
  // Covers the requests of both paths at once: none of them may have sent anything.
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(CardsTest, OpCardRefusalsAndBadForms) {
  const int64_t club = NewClub();
  const std::string id = std::to_string(club);
  // Each form breaks one rule while the other fields stay valid, except the first, which is empty.
  // Zero counts as missing for type and num.
  const struct {
    std::string path, fields;
    const char* answer;
  } cases[] = {
      {"/v1/admin/opCard", "", kParams},
      {"/v1/admin/opCard", "clubid=" + id + "&opuser=7&num=5", kParams},  // no type
      {"/v1/admin/opCardV2", "clubid=" + id + "&opuser=7&num=5&type=0", kParams},
      {"/v1/admin/opCard", "clubid=" + id + "&opuser=7&num=0&type=1", kParams},
      {"/v1/admin/opCardV2", "clubid=" + id + "&num=5&type=1", kParams},  // no opuser
      {"/v1/admin/opCard", "clubid=" + id + "&opuser=7&num=5x&type=1", kParams},
  };
  for (const auto& c : cases) EXPECT_EQ(Post(c.path, c.fields), c.answer) << c.fields;
  EXPECT_THAT(Commands(), IsEmpty());

  // The service's text, unchanged.
  sim_->sim().SetLuaCMD(text::Sprintf("family -opCard %d 7 5 ", club), 3, "卡不足");
  // The simulator's reply is chosen by the exact command text, so the two commands can be given
  // different refusals side by side.
  sim_->sim().SetLuaCMD(text::Sprintf("lua opCard(%d,7,5)", club), 9, "");
  // The service's codes 3 and 9 are not passed on: any refusal here becomes status 99 with the
  // service's text. An empty text stays empty and is not replaced by a general message.
  EXPECT_EQ(Post("/v1/admin/opCard", "clubid=" + id + "&opuser=7&num=5&type=1"),
            R"({"status":99,"msg":"卡不足"})");
  EXPECT_EQ(Post("/v1/admin/opCardV2", "clubid=" + id + "&opuser=7&num=5&type=1"),
            R"({"status":99,"msg":""})");
}

// ---------------------------------------------------------------------------------------------
// UserInfo

TEST_F(CardsTest, UserInfoShowsThePlayerOnTheNewImageDomain) {
  // The old domain stands in the address twice, as the host and inside the path, and both places
  // must change. The numeric avatar 4 must not reach the answer, whose avatar comes from
  // customface.
  sim_->sim().SetUser(8001, text::Sprintf(R"({"id":8001,"city":410100,"appid":12,"channelid":3005,)"
                                          R"("devicecode":"dev-1","nick":"小明","customface":)"
                                          R"("https://%s/a/%s/b.png","avatar":4})",
                                          kOldDomain, kOldDomain));
  // Has only an id and an address on a foreign host: the absent fields must come out as 0 or
  // empty, and the address must stay unchanged.
  sim_->sim().SetUser(8002, R"({"id":8002,"customface":"https://elsewhere.example/x.png"})");
  // The answer renames fields: the service's channelid is written as chanelid, nick as nickname
  // and customface as avatar.
  EXPECT_EQ(Post("/v1/admin/userInfo", "userid=8001"),
            text::Sprintf(R"({"status":0,"msg":"操作成功","data":{"city":410100,"appid":12,)"
                          R"("chanelid":3005,"devicecode":"dev-1","nickname":"小明",)"
                          R"("avatar":"https://%s/a/%s/b.png"}})",
                          kNewDomain, kNewDomain));
  EXPECT_EQ(Post("/v1/admin/userInfo", "userid=8002"),
            R"({"status":0,"msg":"操作成功","data":{"city":0,"appid":0,"chanelid":0,)"
            R"("devicecode":"","nickname":"","avatar":"https://elsewhere.example/x.png"}})");

  // No old domain configured: the address stays as it is.
  server_->Configure(DomainsYaml(""));
  EXPECT_THAT(
      Post("/v1/admin/userInfo", "userid=8001"),
      HasSubstr(text::Sprintf(R"("avatar":"https://%s/a/%s/b.png")", kOldDomain, kOldDomain)));

  const auto calls = Calls("UserInfoNoLoginData");
  // Player 8001 is asked for twice and 8002 once, and each request makes its own call, so the
  // third answer is not a stored copy of the first.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, hprose::List{hprose::Value(8001)});
  EXPECT_THAT(LogText(), HasSubstr("UserInfo: body: &admins.UserInfoReq{UserID:8001}"));
}

TEST_F(CardsTest, UserInfoOfNoPlayerIsEmptyAndSucceeds) {
  // Ends with two closing braces, one for data and one for the whole answer, so it is appended to
  // an opening part that holds status and msg. An unknown player and a bad form return the same
  // empty data and differ only in that opening part.
  constexpr const char* kEmptyData =
      R"("data":{"city":0,"appid":0,"chanelid":0,"devicecode":"","nickname":"","avatar":""}})";
  EXPECT_EQ(Post("/v1/admin/userInfo", "userid=123"),
            std::string(R"({"status":0,"msg":"操作成功",)") + kEmptyData);
  for (const char* fields : {"", "userid=0", "userid=1x"}) {
    EXPECT_EQ(Post("/v1/admin/userInfo", fields),
              std::string(R"({"status":99,"msg":"参数错误",)") + kEmptyData);
  }
  // The one call belongs to user 123; the three bad forms were refused before the service was
  // asked.
  EXPECT_EQ(Calls("UserInfoNoLoginData").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// UserInfo2

TEST_F(CardsTest, UserInfo2TellsWhetherTheRowsRead) {
  // is_exist depends on whether the rows can be read: id and name have to be texts if present, and
  // the list must not be empty. Member names match in any case, so "ID":"47" counts while a
  // numeric "Id" does not. The data is returned even when is_exist is false, except where it is
  // null or cannot be written as JSON.
  const struct {
    const char* name;
    hprose::Value result;
    bool exists;
    const char* data;
  } cases[] = {
      {"object with text id", List({Obj({{"id", "42"}, {"name", "张三"}})}), true,
       R"([{"id":"42","name":"张三"}])"},
      {"object with numeric id", List({Obj({{"id", 42}, {"name", "x"}})}), false,
       R"([{"id":42,"name":"x"}])"},
      // A map with text keys is written like an object.
      {"map with text keys", List({Map({{"name", "李四"}, {"id", "43"}, {"age", 30}})}), true,
       R"([{"age":30,"id":"43","name":"李四"}])"},
      {"map with another key", List({Map({{"id", "44"}, {1, "x"}})}), false, "null"},
      {"null", hprose::Value(), false, "null"},
      {"empty list", List({}), false, "[]"},
      {"not a list", Map({{"id", "45"}}), false, R"({"id":"45"})"},
      {"name not a text", List({Obj({{"id", "46"}, {"name", true}})}), false,
       R"([{"id":"46","name":true}])"},
      {"members of another case", List({Obj({{"ID", "47"}})}), true, R"([{"ID":"47"}])"},
      {"ID of another case not a text", List({Obj({{"Id", 48}})}), false, R"([{"Id":48}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the result of the previous round, so the same request gets a different reply each
    // time.
    sim_->sim().SetProcedure("p_web_GetUserInfo", c.result);
    // The status is 0 in every case; unreadable rows are not an error, only is_exist and data tell
    // them apart. %t writes the flag as true or false.
    EXPECT_EQ(Post("/v1/admin/userInfo2", "idcard=41010119900101123X"),
              text::Sprintf(R"({"status":0,"msg":"操作成功","is_exist":%t,"data":%s})", c.exists,
                            c.data));
  }
  const auto calls = Calls("Procedure");
  ASSERT_EQ(calls.size(), std::size(cases));
  // The outer parentheses keep the braced list together: the preprocessor would otherwise take its
  // commas as separators between macro arguments.
  EXPECT_EQ(calls[0].args,
            (hprose::List{hprose::Value("p_web_GetUserInfo"), hprose::Value("41010119900101123X"),
                          hprose::Value("idcard")}));
  const std::string log = LogText();
  EXPECT_THAT(log,
              HasSubstr("UserInfo2: body: &admins.UserInfo2Req{IdCard:\"41010119900101123X\"}"));
  // Objects are logged in the same map form as maps, and the keys come out sorted: the row built
  // as id, then 1, is printed with 1 first.
  EXPECT_THAT(log, HasSubstr("UserInfo2:[map[id:42 name:张三]]"));
  EXPECT_THAT(log, HasSubstr("UserInfo2:[map[1:x id:44]]"));
  // Comes from the row with the key 1: JSON members need text keys, so that result cannot be
  // written. Its data is answered as null and the reason appears only in the log.
  EXPECT_THAT(log, HasSubstr("json: unsupported type: map[interface {}]interface {}"));
}

TEST_F(CardsTest, UserInfo2WithoutIdCardAsksNothing) {
  // An empty idcard counts as missing. The refusal still carries is_exist and data, so the answer
  // keeps its shape.
  EXPECT_EQ(Post("/v1/admin/userInfo2", "idcard="),
            R"({"status":99,"msg":"参数错误","is_exist":false,"data":null})");
  EXPECT_THAT(Calls("Procedure"), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// SendMsg

TEST_F(CardsTest, SendMsgSendsAFourDigitCodeAndAnswersIt) {
  // Collects the codes of all rounds, to show that they vary.
  std::set<std::string> codes;
  for (int i = 0; i < 20; ++i) {
    const std::string body = Post("/v1/admin/sendMsg", "phone=13912345678");
    // ASSERT, because the find below relies on the text being there; without it the position would
    // be npos and the cut would be wrong.
    ASSERT_THAT(body, HasSubstr(R"({"status":0,"msg":"操作成功","data":{"code":")")) << body;
    // The 8 is the length of "code":" with its quotes and colon, so the cut starts at the first
    // character of the code.
    const std::string code = body.substr(body.find("\"code\":\"") + 8, 4);
    // Rebuilding the whole body from the four characters proves that the code is exactly four long
    // and that nothing follows it.
    EXPECT_EQ(body,
              std::string(R"({"status":0,"msg":"操作成功","data":{"code":")") + code + "\"}}");
    // The bounds are inclusive, which leaves 8999 possible codes, from 1000 to 9998.
    EXPECT_GE(std::stoi(code), 1000);
    EXPECT_LE(std::stoi(code), 9998);
    codes.insert(code);
    const auto calls = Calls("SmsCaptcha");
    ASSERT_FALSE(calls.empty());
    // Calls returns all calls since the test began, so the newest is the last. The code sent by
    // SMS must be the one given in the answer.
    EXPECT_EQ(calls.back().args, (hprose::List{hprose::Value("13912345678"), hprose::Value(code)}));
  }
  // With 8999 codes, twenty draws rarely repeat, so requiring more than ten different ones detects
  // a constant code without failing by chance.
  EXPECT_GT(codes.size(), 10u);
  // The phone is logged without quotes, so it is bound as a number and not as text.
  EXPECT_THAT(LogText(), HasSubstr("SendMsg: body: &admins.SendMsgReq{Phone:13912345678}"));
}

TEST_F(CardsTest, SendMsgRefusesWhatIsNoMobileNumber) {
  constexpr const char* kBadPhone = R"({"status":99,"msg":"电话号码格式错误","data":{"code":""}})";
  constexpr const char* kBadForm = R"({"status":99,"msg":"参数错误","data":{"code":""}})";
  // Two stages refuse. Input that is no number, is empty or is zero fails the binding and gets
  // kBadForm. A non-zero number, such as -13912345678 or one with twelve digits, binds and is then
  // refused by the phone check with kBadPhone.
  const struct {
    const char* phone;
    const char* answer;
  } cases[] = {
      {"12912345678", kBadPhone},   // second digit 2
      {"1391234567", kBadPhone},    // ten digits
      {"139123456789", kBadPhone},  // twelve digits
      {"23912345678", kBadPhone},   // first digit 2
      {"-13912345678", kBadPhone}, {"0", kBadForm}, {"", kBadForm}, {"1391234567a", kBadForm},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/v1/admin/sendMsg", std::string("phone=") + c.phone), c.answer) << c.phone;
  }
  EXPECT_THAT(Calls("SmsCaptcha"), IsEmpty());
  // Every second digit from 3 to 9 passes.
  for (char second = '3'; second <= '9'; ++second) {
    // One digit, the varying second digit and nine more make the eleven digits of a mobile number,
    // for example 13012345678.
    const std::string phone = std::string("1") + second + "012345678";
    EXPECT_THAT(Post("/v1/admin/sendMsg", "phone=" + phone), HasSubstr(R"("status":0)")) << phone;
  }
}

TEST_F(CardsTest, SendMsgNotSentAnswersAnEmptyCode) {
  constexpr const char* kNotSent = R"({"status":99,"msg":"发送短信失败","data":{"code":""}})";
  // Replies are set for each phone number, so the two failures can be prepared together. The
  // service's own text "too many" must not appear in the answer.
  sim_->sim().SetSms("13800000001", Map({{"success", false}, {"msg", "too many"}}));
  sim_->sim().SetSms("13800000002", Map({{"success", true}}));  // one entry only: not sent
  EXPECT_EQ(Post("/v1/admin/sendMsg", "phone=13800000001"), kNotSent);
  EXPECT_EQ(Post("/v1/admin/sendMsg", "phone=13800000002"), kNotSent);
  // Both messages were asked for, so the failure answer comes from the service's replies and not
  // from an earlier check of the number.
  EXPECT_EQ(Calls("SmsCaptcha").size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// A user/account service call that fails outright: no answer, the connection is closed.

TEST_F(CardsTest, FailedServiceCallAnswersNothing) {
  const int64_t club = NewClub();
  // Pairs each service method with an endpoint that calls it. The opCard case needs a real club,
  // as an unknown one would be answered before LuaCMD is reached.
  const struct {
    const char* method;
    const char* path;
    std::string fields;
  } cases[] = {
      {"UserInfoNoLoginData", "/v1/admin/userInfo", "userid=9"},
      {"Procedure", "/v1/admin/userInfo2", "idcard=x"},
      {"SmsCaptcha", "/v1/admin/sendMsg", "phone=13912345678"},
      {"LuaCMD", "/v1/admin/opCard", text::Sprintf("clubid=%d&opuser=1&num=1&type=1", club)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sim_->sim().SetError(c.method, "db down");
    // A new raw client for each case: the server closes the connection every time, and Post
    // expects an answer. That the next case can connect and send also shows that the server goes
    // on after the failure.
    Client client(server_->port());
    ASSERT_TRUE(client.Send(Client::Request("POST", c.path, server_->Signed(c.fields))));
    EXPECT_TRUE(client.ClosedByServer());
  }
}

}  // namespace
