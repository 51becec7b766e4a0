// The club closure endpoints end to end: signed requests through real HTTP to the admin router,
// the club and closure log rows on a MariaDB database of the test's own, and the commands that
// reach the user/account service simulator. Needs the servers of scripts/stack.sh
// (CLUB_MYSQL_ADDR and the others); fails without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "clients/vesk/vesk.h"
#include "config/config.h"
#include "core/logs.h"
#include "core/text.h"
#include "form/form.h"
#include "http/http.h"
#include "sim/vesk/sim.h"
#include "store/db/dbx.h"
#include "support/admin_server.h"
#include "support/peers.h"
#include "tools/md5.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Client;
using Command = std::map<std::string, std::string>;

// Whole answer bodies, compared byte for byte, so key order and punctuation count. A closure that
// finds no open club answers kClosedAlready, while a pause or resume that changes no row answers
// kNotChanged. Their texts differ even in the comma, ASCII in the first and full-width in the
// second.
constexpr const char* kOk = R"({"status":0,"msg":"操作成功"})";
constexpr const char* kParams = R"({"status":99,"msg":"参数错误"})";
constexpr const char* kBadType = R"({"status":99,"msg":"参数类型错误"})";
constexpr const char* kClosedAlready = R"({"status":99,"msg":"亲友圈不存在,或者已被封停"})";
constexpr const char* kNotChanged = R"({"status":99,"msg":"亲友圈不存在或已封停，操作失败"})";

// The complete map expected at the service, with "id" and "servertype" as text rather than
// numbers. The tests compare whole maps, so an extra or missing key fails them as well as a wrong
// command.
Command Cmd(const std::string& cmd) { return {{"cmd", cmd}, {"id", "0"}, {"servertype", "8"}}; }

// One admin server with its database and one simulator serve the whole suite. Only the simulator
// is cleared between tests and club rows stay, so tests make new clubs and check rows by club id
// instead of counting whole tables.
class ClosureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::AdminServer("closure_test");
    sim_ = new testsupport::VeskPeer;
  }

  static void TearDownTestSuite() {
    delete sim_;
    delete server_;
  }

  // Scripted replies have to go as well as recorded calls: one test makes LuaCMD fail, and
  // DebugLines after it expects its commands to succeed.
  void SetUp() override { sim_->Clear(); }

  // A new open club whose games run; its id.
  static int64_t NewClub() {
    // is_closure and ban_status are left to the table's defaults. The tests count on both starting
    // at 0, as in "1/0" after a closure alone.
    auto r = server_->db().pool()->Exec(
        "INSERT INTO club_friends (manage_game_user_id, name) VALUES (?, ?)", 5001, "club");
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // need a void function. The error text is evaluated only when the check fails. After a failed
    // insert the helper returns 0, an id these handlers refuse as a bad parameter.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.has_value() ? r->last_insert_id : 0;
  }

  // The club's is_closure and ban_status as "closed/paused", e.g. "0/1".
  static std::string Flags(int64_t club) {
    // The "?" start values match no expected flags, so a read that fills in nothing also fails the
    // caller's comparison.
    std::string closed = "?", paused = "?";
    core::Error err =
        server_->db()
            .pool()
            ->QueryRow("SELECT is_closure, ban_status FROM club_friends WHERE id = ?", club)
            .Scan(&closed, &paused);
    EXPECT_FALSE(err) << err.Text();
    return closed + "/" + paused;
  }

  // The club's closure log rows, oldest first, as "ban_status|ban_msg|ban_promoter|ban_reason".
  static std::vector<std::string> LogRows(int64_t club) {
    auto rows = server_->db().pool()->Query(
        "SELECT ban_status, ban_msg, ban_promoter, ban_reason FROM op_closure_log "
        "WHERE club_friends_id = ? ORDER BY id",
        club);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    std::vector<std::string> out;
    if (!rows.has_value()) return out;
    while (rows->Next()) {
      std::string line;
      for (size_t i = 0; i < 4; ++i) {
        const auto v = rows->Value(i);
        // NULL is spelled out to keep it apart from an empty text. A closure by promoter 11 with
        // no texts reads "1||11|", whereas NULL texts would give "1|NULL|11|NULL".
        line += (i ? "|" : "") + (v ? std::string(*v) : std::string("NULL"));
      }
      out.push_back(line);
    }
    return out;
  }

  // The command maps that reached the user/account service since the test began.
  static std::vector<Command> Commands() {
    std::vector<Command> out;
    for (const vesksim::Record& call : sim_->sim().Calls()) {
      EXPECT_EQ(call.method, "LuaCMD");
      EXPECT_TRUE(call.signature_ok);
      // A call of the wrong shape is reported and skipped, since AsMap() is meant for a map
      // argument. The rest of the calls are still collected.
      if (call.args.size() != 1 || !call.args[0].is(hprose::Kind::kMap)) {
        ADD_FAILURE() << "LuaCMD arguments: " << call.args.size();
        continue;
      }
      Command cmd;
      for (const hprose::MapEntry& e : call.args[0].AsMap()) {
        // A number sent where text is expected fails here and is also left out of the map, so the
        // caller's comparison with Cmd() fails too.
        EXPECT_TRUE(e.key.is_text() && e.value.is_text()) << e.value.DebugString();
        if (e.key.is_text() && e.value.is_text()) cmd[e.key.AsString()] = e.value.AsString();
      }
      out.push_back(cmd);
    }
    return out;
  }

  // For a test that sends the request through its own Client; the others go through Post, which
  // takes the unsigned fields.
  static std::string Signed(const std::string& fields) {
    return testsupport::AdminServer::Signed(fields);
  }
  static std::string Post(const std::string& path, const std::string& fields) {
    return server_->Post(path, fields);
  }
  static std::string LogText() { return server_->LogText(); }
  static inline testsupport::AdminServer* server_ = nullptr;
  static inline testsupport::VeskPeer* sim_ = nullptr;
};

// The two versions of each handler differ only in the command text.
struct Version {
  const char* closure_path;
  const char* closure_cmd;  // "%d": the club
  const char* games_path;
  const char* games_cmd;  // "%d": the club, then 1 for a pause or 0 for a resume
};
// Both commands are templates for text::Sprintf, which takes an int64_t for %d. For club 12 a
// pause is "family -opClosureGame 12 1" in the first version and "lua OnClosureGame(12,1)" in the
// second. The 1 in "family -closure %d 1" is fixed text, so both closure templates take the club
// alone.
constexpr Version kVersions[] = {
    {"/v1/admin/closureClub", "family -closure %d 1", "/v1/admin/opClosureGame",
     "family -opClosureGame %d %d"},
    {"/v1/admin/closureClubV2", "lua OnClosure(%d)", "/v1/admin/opClosureGameV2",
     "lua OnClosureGame(%d,%d)"},
};

TEST_F(ClosureTest, ClosingLogsAndCommandsOnceAndNeverAgain) {
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.closure_path);
    // SetUp runs once per test, not once per version. Without this the second pass would still see
    // the first version's command and the exact match below would fail.
    sim_->sim().ClearCalls();
    const int64_t club = NewClub();
    // The message holds a space and Chinese characters, so it must be escaped to survive as a form
    // value. The log row is then compared with the decoded text.
    const std::string fields =
        text::Sprintf("clubid=%d&ban_msg=%s&ban_promoter=77&ban_reason=cheating", club,
                      form::QueryEscape("违规 封停"));
    EXPECT_EQ(Post(v.closure_path, fields), kOk);
    EXPECT_EQ(Flags(club), "1/0");
    EXPECT_THAT(LogRows(club), ElementsAre("1|违规 封停|77|cheating"));
    EXPECT_THAT(Commands(), ElementsAre(Cmd(text::Sprintf(v.closure_cmd, club))));

    // Closed already: refused, with no second log row and no second command.
    EXPECT_EQ(Post(v.closure_path, fields), kClosedAlready);
    EXPECT_THAT(LogRows(club), ElementsAre("1|违规 封停|77|cheating"));
    EXPECT_EQ(Commands().size(), 1u);

    // A closed club's games can be neither paused nor resumed.
    EXPECT_EQ(Post(v.games_path, text::Sprintf("clubid=%d&type=3&ban_promoter=77", club)),
              kNotChanged);
    EXPECT_EQ(Flags(club), "1/0");
    EXPECT_EQ(LogRows(club).size(), 1u);
  }
  // A club that does not exist.
  EXPECT_EQ(Post("/v1/admin/closureClub", "clubid=99999999&ban_promoter=77"), kClosedAlready);
  EXPECT_THAT(LogRows(99999999), IsEmpty());
}

TEST_F(ClosureTest, ConcurrentClosuresOfOneClubCloseItOnce) {
  const int64_t club = NewClub();
  const std::string fields = text::Sprintf("clubid=%d&ban_promoter=11", club);
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while threads run. The
    // vector already has its full size and each thread writes its own element, so no lock is
    // needed. Odd indexes use the V2 path, which makes the two handlers compete for the same club.
    threads.emplace_back([&, i] {
      answers[i] = Post(i % 2 ? "/v1/admin/closureClubV2" : "/v1/admin/closureClub", fields);
    });
  }
  for (auto& t : threads) t.join();
  // One success and seven refusals account for all eight requests, so no other answer can slip
  // through. std::count compares the strings by content here, not by pointer.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), kOk), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), kClosedAlready), 7);
  EXPECT_THAT(LogRows(club), ElementsAre("1||11|"));
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(ClosureTest, PauseAndResumeSendOneOrZero) {
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.games_path);
    sim_->sim().ClearCalls();
    const int64_t club = NewClub();
    const std::string id = std::to_string(club);
    // Type 3 pauses: the log row keeps the 3, while the club's flag and the command's last
    // argument become 1. Type 5 resumes: the log keeps the 5, and flag and argument become 0.
    EXPECT_EQ(Post(v.games_path, "clubid=" + id + "&type=3&ban_promoter=8&ban_msg=m&ban_reason=r"),
              kOk);
    EXPECT_EQ(Flags(club), "0/1");
    // Pausing a paused club changes no row.
    EXPECT_EQ(Post(v.games_path, "clubid=" + id + "&type=3&ban_promoter=8"), kNotChanged);
    EXPECT_EQ(Post(v.games_path, "clubid=" + id + "&type=5&ban_promoter=9"), kOk);
    EXPECT_EQ(Flags(club), "0/0");
    // Resuming a club that is not paused changes no row either.
    EXPECT_EQ(Post(v.games_path, "clubid=" + id + "&type=5&ban_promoter=9"), kNotChanged);

    // Four requests leave two rows and two commands, because the repeated pause and the repeated
    // resume are refused before either is made.
    EXPECT_THAT(LogRows(club), ElementsAre("3|m|8|r", "5||9|"));
    EXPECT_THAT(Commands(), ElementsAre(Cmd(text::Sprintf(v.games_cmd, club, 1)),
                                        Cmd(text::Sprintf(v.games_cmd, club, 0))));
  }
  EXPECT_EQ(Post("/v1/admin/opClosureGame", "clubid=99999999&type=3&ban_promoter=8"), kNotChanged);
}

TEST_F(ClosureTest, BadFormsChangeNothing) {
  const int64_t club = NewClub();
  const std::string id = std::to_string(club);
  // The cases share one club and run in order, with the single accepted one last. If an earlier
  // case paused the club by mistake, that last request would answer kNotChanged instead of kOk.
  struct Case {
    std::string path, fields;
    const char* answer;
  } cases[] = {
      {"/v1/admin/closureClub", "", kParams},
      {"/v1/admin/closureClub", "clubid=" + id, kParams},  // no ban_promoter
      {"/v1/admin/closureClubV2", "clubid=" + id + "&ban_promoter=0", kParams},
      {"/v1/admin/closureClub", "clubid=0&ban_promoter=7", kParams},
      {"/v1/admin/closureClubV2", "clubid=" + id + "x&ban_promoter=7", kParams},
      {"/v1/admin/opClosureGame", "clubid=" + id + "&ban_promoter=7", kParams},  // no type
      {"/v1/admin/opClosureGame", "clubid=" + id + "&type=0&ban_promoter=7", kParams},
      {"/v1/admin/opClosureGameV2", "clubid=" + id + "&type=3a&ban_promoter=7", kParams},
      {"/v1/admin/opClosureGame", "clubid=" + id + "&type=3", kParams},
      // Bound, then refused by type before any change.
      {"/v1/admin/opClosureGame", "clubid=" + id + "&type=4&ban_promoter=7", kBadType},
      {"/v1/admin/opClosureGameV2", "clubid=" + id + "&type=1&ban_promoter=7", kBadType},
      {"/v1/admin/opClosureGame", "clubid=" + id + "&type=-3&ban_promoter=7", kBadType},
      // 2^32 + 3: the type is checked at its full width.
      {"/v1/admin/opClosureGame", "clubid=" + id + "&type=4294967299&ban_promoter=7", kBadType},
      {"/v1/admin/opClosureGame", "clubid=" + id + "&type=03&ban_promoter=7", kOk},  // 3
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(c.path, c.fields), c.answer) << c.path << " " << c.fields;
  }
  // These are the effects of the final case alone. Its "03" is logged as the number 3, not as the
  // text that was sent.
  EXPECT_EQ(Flags(club), "0/1");
  EXPECT_THAT(LogRows(club), ElementsAre("3||7|"));
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(ClosureTest, AbsentBanTextsAreLoggedEmpty) {
  const int64_t club = NewClub();
  EXPECT_EQ(Post("/v1/admin/closureClubV2", text::Sprintf("clubid=%d&ban_promoter=3", club)), kOk);
  EXPECT_THAT(LogRows(club), ElementsAre("1||3|"));
}

TEST_F(ClosureTest, RefusedCommandKeepsTheChangeAndTheLogRow) {
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.closure_path);
    // Two clubs are needed because a closed club's games cannot be paused.
    const int64_t closed = NewClub();
    const int64_t paused = NewClub();
    // The scripted reply is tied to the command text, so it must equal what the handler sends. The
    // codes 7 and 3 do not reach the client: both answers carry status 99, and only the text is
    // passed on.
    sim_->sim().SetLuaCMD(text::Sprintf(v.closure_cmd, closed), 7, "");
    sim_->sim().SetLuaCMD(text::Sprintf(v.games_cmd, paused, 1), 3, "club busy");

    // The service's text, unchanged, as msg: here the empty text.
    EXPECT_EQ(Post(v.closure_path, text::Sprintf("clubid=%d&ban_promoter=4", closed)),
              R"({"status":99,"msg":""})");
    EXPECT_EQ(Flags(closed), "1/0");
    EXPECT_THAT(LogRows(closed), ElementsAre("1||4|"));

    EXPECT_EQ(Post(v.games_path, text::Sprintf("clubid=%d&type=3&ban_promoter=4", paused)),
              R"({"status":99,"msg":"club busy"})");
    EXPECT_EQ(Flags(paused), "0/1");
    EXPECT_THAT(LogRows(paused), ElementsAre("3||4|"));
  }
}

TEST_F(ClosureTest, UnwrittenLogRowFailsAfterTheChangeAndSendsNoCommand) {
  // A club for each request, so that each flag change can be traced to one handler.
  const int64_t closed = NewClub();
  const int64_t closed_v2 = NewClub();
  const int64_t paused = NewClub();
  // The closure log cannot be written while its table is away.
  ASSERT_TRUE(
      server_->db().pool()->Exec("RENAME TABLE op_closure_log TO op_closure_log_away").has_value());
  // Answers are only stored while the table is away and are checked after it is back. No assertion
  // between the two renames can end the test early and leave later tests without the table.
  const std::string closure =
      Post("/v1/admin/closureClub", text::Sprintf("clubid=%d&ban_promoter=2", closed));
  const std::string closure_v2 =
      Post("/v1/admin/closureClubV2", text::Sprintf("clubid=%d&ban_promoter=2", closed_v2));
  const std::string games =
      Post("/v1/admin/opClosureGameV2", text::Sprintf("clubid=%d&type=3&ban_promoter=2", paused));
  ASSERT_TRUE(
      server_->db().pool()->Exec("RENAME TABLE op_closure_log_away TO op_closure_log").has_value());

  EXPECT_EQ(closure, R"({"status":99,"msg":"操作记录写入失败"})");
  EXPECT_EQ(closure_v2, R"({"status":99,"msg":"操作记录写入失败"})");
  EXPECT_EQ(games, R"({"status":99,"msg":"操作记录写入失败"})");
  // The flags have changed although the answers report failure: the club row is updated before the
  // log row is written, and the update is not undone.
  EXPECT_EQ(Flags(closed), "1/0");
  EXPECT_EQ(Flags(closed_v2), "1/0");
  EXPECT_EQ(Flags(paused), "0/1");
  EXPECT_THAT(Commands(), IsEmpty());
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("InsterClosureLog: INSERT INTO op_closure_log"));
  // The V2 closure logs its command map only once the log row is written.
  EXPECT_THAT(log, Not(HasSubstr(text::Sprintf("map[cmd:lua OnClosure(%d)", closed_v2))));
}

TEST_F(ClosureTest, FailedCommandCallAnswersNothingAndKeepsTheChanges) {
  // This makes the call itself fail, unlike a scripted reply that refuses the command, where the
  // client still gets the service's text.
  sim_->sim().SetError("LuaCMD", "lua state lost");
  const int64_t club = NewClub();
  // The test drives its own connection because the expected result is a close by the server, not a
  // body to compare.
  Client client(server_->port());
  ASSERT_TRUE(client.Send(Client::Request(
      "POST", "/v1/admin/closureClub", Signed(text::Sprintf("clubid=%d&ban_promoter=5", club)))));
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_EQ(Flags(club), "1/0");
  EXPECT_THAT(LogRows(club), ElementsAre("1||5|"));
  // The answer step still wrote its debug line.
  EXPECT_THAT(LogText(), HasSubstr(text::Sprintf(
                             "ClosureClub: body: &admins.ClosureClubReq{ClubID:%d, BanMsg:\"\", "
                             "BanPromoter:5, BanReason:\"\"}",
                             club)));
}

TEST_F(ClosureTest, DebugLines) {
  const int64_t club = NewClub();
  const int64_t other = NewClub();
  EXPECT_EQ(Post("/v1/admin/opClosureGameV2",
                 text::Sprintf("clubid=%d&type=3&ban_promoter=6&ban_msg=hold", club)),
            kOk);
  // A paused club can still be closed, unlike the reverse order, which is refused.
  EXPECT_EQ(Post("/v1/admin/closureClub", text::Sprintf("clubid=%d&ban_promoter=6", club)), kOk);
  EXPECT_EQ(Post("/v1/admin/closureClubV2",
                 text::Sprintf("clubid=%d&ban_promoter=6&ban_reason=spam", other)),
            kOk);
  // This refused closure sends no command, so it must not add a second command map line for the
  // same club.
  EXPECT_EQ(Post("/v1/admin/closureClubV2", text::Sprintf("clubid=%d&ban_promoter=6", other)),
            kClosedAlready);

  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr(text::Sprintf(
                       "OpClosureGame: body: &admins.OpClosureGameReq{ClubID:%d, Type:3, "
                       "BanMsg:\"hold\", BanPromoter:6, BanReason:\"\"}",
                       club)));
  EXPECT_THAT(log, HasSubstr(text::Sprintf(
                       "ClosureClub: body: &admins.ClosureClubReq{ClubID:%d, BanMsg:\"\", "
                       "BanPromoter:6, BanReason:\"spam\"}",
                       other)));
  // Only the V2 closure logs its command map, keys sorted, and only when it sends it.
  const std::string map_line =
      text::Sprintf("map[cmd:lua OnClosure(%d) id:0 servertype:8]\n", other);
  // The club id in the searched text ties the match to this test's request, and the trailing
  // newline in map_line requires the map to end its log line.
  const size_t first = log.find(map_line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from one character past the first match proves that the line occurs just once.
  EXPECT_EQ(log.find(map_line, first + 1), std::string::npos);
  const size_t line_start = log.rfind('\n', first) + 1;  // npos + 1 is 0
  // The part of the line before the map holds the level, which shows that it was written as a
  // debug line.
  EXPECT_THAT(log.substr(line_start, first - line_start), HasSubstr(" [DBG] "));
  // Both commands were sent by the successful requests above, so their absence shows that these
  // two handlers do not log their maps.
  EXPECT_THAT(log, Not(HasSubstr(text::Sprintf("map[cmd:family -closure %d 1", club))));
  EXPECT_THAT(log, Not(HasSubstr(text::Sprintf("map[cmd:lua OnClosureGame(%d,1)", club))));
}

}  // namespace
