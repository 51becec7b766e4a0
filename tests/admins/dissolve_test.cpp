// The dissolution and room-cancellation endpoints end to end: signed requests through real HTTP
// to the admin router, a MariaDB database of the test's own, the commands that reach the
// user/account service simulator and the cards that reach the prop server simulator, with the
// dissolution journal in the real Redis server. Needs the servers of scripts/stack.sh
// (CLUB_MYSQL_ADDR and the others); fails without them.
#include "admins/dissolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/kafka/kafka.h"
#include "clients/prop/client.h"
#include "clients/propsrv/propsrv.h"
#include "clients/vesk/vesk.h"
#include "core/text.h"
#include "form/form.h"
#include "sim/kafka/sim.h"
#include "sim/prop/prop_sim.h"
#include "sim/vesk/sim.h"
#include "store/models/journal.h"
#include "store/models/models.h"
#include "store/redis/redis.h"
#include "support/admin_server.h"
#include "support/env.h"
#include "support/peers.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// These constants are compared with the whole body, so key order and spacing count, and a "data"
// member would make the comparison fail.
constexpr const char* kDissolvedOk = R"({"status":0,"msg":"解散成功"})";
constexpr const char* kOk = R"({"status":0,"msg":"操作成功"})";
constexpr const char* kParams = R"({"status":99,"msg":"参数错误"})";
constexpr const char* kNoSuchClub = R"({"status":99,"msg":"亲友圈ID错误"})";
// Club() makes this user the manager and the first member of a club. The number is also spelled
// out as "manager:1001" in the log line that SettlingAnUnconfirmedReturn expects, so change both
// together.
constexpr uint32_t kManager = 1001;

// The servers and simulators are built once and shared by the tests of a process. Database rows,
// Kafka messages and journal entries stay from one test to the next, so a test creates its own
// clubs with Club() and checks those ids.
class DissolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The cluster comes before the admin server because the server's configuration needs its
    // bootstrap address. The topic name must stay the same here, in topic_opcard and in the
    // ReadTopic call.
    auto cluster = kafkasim::Cluster::Start(1, {{"opcard", 1}});
    ASSERT_TRUE(cluster) << cluster.error().Text();
    // release() hands ownership to the static pointer, and TearDownTestSuite deletes it.
    kafka_ = std::move(cluster.value()).release();
    server_ = new testsupport::AdminServer(
        "dissolve_test",
        text::Sprintf("freecard: false\nkafka:\n  brokers: [%q]\n  topic_opcard: opcard",
                      kafka_->BootstrapServers()));
    vesk_ = new testsupport::VeskPeer;

    prop_ = new testsupport::PropPeer(2);
    // The journal, in a Redis database of this binary's; club numbers of this process's own
    // (the test cases run as processes side by side).
    ASSERT_FALSE(redis::Init(testsupport::Env("CLUB_REDIS_ADDR"),
                             testsupport::Env("CLUB_REDIS_PASSWORD"), 4, 4, 3));
    // Gives this process a block of ids: pid 4321 starts at 1000000 + 4321000 = 5321000, and the
    // next pid starts 1000 higher. The widening matters because a Linux pid can reach 4194304, and
    // 1000 times that overflows a 32-bit int. Even then the id is about 4195304000, still below
    // the 4294967296 that the forms refuse.
    ASSERT_TRUE(server_->db()
                    .pool()
                    ->Exec(text::Sprintf("ALTER TABLE club_friends AUTO_INCREMENT = %d",
                                         1000000 + int64_t{::getpid()} * 1000))
                    .has_value());
  }

  // The order matters: late answers are stopped while the simulators and the server still exist,
  // and the Kafka client is reset before the cluster it was configured for is deleted.
  static void TearDownTestSuite() {
    models::StopLateAnswers();
    delete prop_;
    delete vesk_;
    delete server_;
    kafka::ResetForTest();
    delete kafka_;
  }

  // Lets a test count commands and card requests from zero. Neither call touches the database or
  // the Kafka topic.
  void SetUp() override {
    vesk_->Clear();
    prop_->sim().ClearRecord();
  }

  // A club of `kind` managed by kManager with `cards` room cards, and one member; its id.
  static int64_t Club(int kind = 0, int64_t cards = 30, int64_t freeze = 0) {
    auto r = server_->db().pool()->Exec(
        "INSERT INTO club_friends (manage_game_user_id, name, card_number, freeze_card, `union`) "
        "VALUES (?, 'c', ?, ?, ?)",
        kManager, cards, freeze, kind);
    // A helper that returns a value cannot use ASSERT, so a failed insert is recorded as a test
    // failure and the function goes on with club 0.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    const int64_t club = r.has_value() ? r->last_insert_id : 0;
    // The member is the manager, so Rows() of a fresh club reads "1/1". The kind is not given here
    // and the column keeps its default, even for a club of kind 1.
    auto m = server_->db().pool()->Exec(
        "INSERT INTO club_member_friends (club_friends_id, game_user_id) VALUES (?, ?)", club,
        kManager);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return club;
  }

  // "club rows/member rows" of the club.
  static std::string Rows(int64_t club) {
    // Starts from -1, which no COUNT can return, so a count that was never filled in does not look
    // like "no rows".
    int64_t clubs = -1, members = -1;
    EXPECT_FALSE(server_->db()
                     .pool()
                     ->QueryRow("SELECT COUNT(*) FROM club_friends WHERE id = ?", club)
                     .Scan(&clubs));
    EXPECT_FALSE(
        server_->db()
            .pool()
            ->QueryRow("SELECT COUNT(*) FROM club_member_friends WHERE club_friends_id = ?", club)
            .Scan(&members));
    return std::to_string(clubs) + "/" + std::to_string(members);
  }

  // The "cmd" texts that reached the user/account service since the test began; each map must
  // hold exactly "id" 0 and "servertype" 8 beside it.
  static std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const vesksim::Record& call : vesk_->sim().Calls()) {
      EXPECT_EQ(call.method, "LuaCMD");
      // A call of another shape is reported and adds nothing to the result, so the matcher on the
      // returned list does not read a missing argument.
      if (call.args.size() != 1 || !call.args[0].is(hprose::Kind::kMap)) {
        ADD_FAILURE() << "LuaCMD arguments: " << call.args.size();
        continue;
      }
      std::map<std::string, std::string> cmd;
      for (const hprose::MapEntry& e : call.args[0].AsMap()) {
        // Entries that are not text are dropped, so an "id" sent as the number 0 leaves two
        // entries and fails the size check below.
        if (e.key.is_text() && e.value.is_text()) cmd[e.key.AsString()] = e.value.AsString();
      }
      // Must stay ahead of the lookups: operator[] inserts a missing key, which would bring a map
      // that lacks "id" back up to three entries.
      EXPECT_EQ(cmd.size(), 3u);
      EXPECT_EQ(cmd["id"], "0");
      EXPECT_EQ(cmd["servertype"], "8");
      out.push_back(cmd["cmd"]);
    }
    return out;
  }

  static std::string Post(const std::string& path, const std::string& fields) {
    return server_->Post(path, fields);
  }

  // Null until SetUpTestSuite assigns them, so the deletes in TearDownTestSuite do no harm when an
  // ASSERT ended the set-up early.
  static inline testsupport::AdminServer* server_ = nullptr;
  static inline testsupport::VeskPeer* vesk_ = nullptr;
  static inline testsupport::PropPeer* prop_ = nullptr;
  static inline kafkasim::Cluster* kafka_ = nullptr;
};

TEST_F(DissolveTest, EachHandlerSendsItsCommand) {
  const int64_t club = Club();
  const int64_t club_v2 = Club();
  // The commands differ by endpoint version: the first form is a "family" command with blanks
  // between its words, the V2 form is a Lua call in which the uuid stands between double quotes.
  const struct {
    std::string path, fields, command;
    const char* answer;
  } cases[] = {
      {"/v1/admin/dissolveClub", text::Sprintf("clubid=%d", club),
       text::Sprintf("family -disband %d", club), kDissolvedOk},
      {"/v1/admin/dissolveClubV2", text::Sprintf("clubid=%d&union=0", club_v2),
       text::Sprintf("lua OnDisband(%d)", club_v2), kDissolvedOk},
      {"/v1/admin/cancelop", "clubid=12&uuid=ab12", "family -cancelop 12 ab12", kOk},
      {"/v1/admin/cancelopV2", "clubid=12&uuid=ab12", R"(lua cancelop(12,"ab12"))", kOk},
      // Any other text stands in the command unchanged.
      {"/v1/admin/cancelopV2", "clubid=-3&uuid=" + form::QueryEscape("房间-1/{x}'"),
       R"(lua cancelop(-3,"房间-1/{x}'"))", kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared for each case so that Commands() holds that case's command alone. The prop requests
    // are not cleared, which is why the total after the loop covers both dissolutions.
    vesk_->sim().ClearCalls();
    EXPECT_EQ(Post(c.path, c.fields), c.answer);
    EXPECT_THAT(Commands(), ElementsAre(c.command));
  }
  EXPECT_EQ(Rows(club), "0/0");
  EXPECT_EQ(Rows(club_v2), "0/0");
  EXPECT_EQ(prop_->sim().Requests().size(), 2u);
  // Two clubs with 30 cards each went back to the same manager: 30 + 30 = 60.
  EXPECT_EQ(prop_->sim().Balance(kManager, 258), 60);
  // Each dissolution published its card movement.
  auto events = kafka_->ReadTopic("opcard");
  ASSERT_TRUE(events) << events.error().Text();
  std::vector<std::string> values;
  for (const kafkasim::Message& m : *events) {
    for (int64_t id : {club, club_v2}) {
      // The topic also keeps events of other tests in this process, so they are filtered by club.
      // The closing quote and comma in the pattern keep id 5321000 from matching a longer id that
      // begins with the same digits.
      if (m.value.find(text::Sprintf(R"("club_friends_id":"%d",)", id)) != std::string::npos) {
        values.push_back(m.value);
      }
    }
  }
  EXPECT_THAT(values, ElementsAre(models::OpCardEvent(club, kManager, 30),
                                  models::OpCardEvent(club_v2, kManager, 30)));
}

// Command accepted, then at least one second, then the database.
TEST_F(DissolveTest, DatabaseIsTouchedOnlyASecondAfterTheAcceptedCommand) {
  const int64_t club = Club();
  std::mutex mu;
  std::optional<Clock::time_point> commanded;
  std::string rows_at_command;
  // The sink runs when the command reaches the simulator, outside this test's own flow, so what it
  // stores is guarded by the mutex. Reading the rows here shows the database as it stood at that
  // moment.
  vesk_->sim().SetRecordSink([&](const vesksim::Record&) {
    std::lock_guard lock(mu);
    commanded = Clock::now();
    rows_at_command = Rows(club);
  });
  std::optional<Clock::time_point> cards_returned;
  // Post() returns after the whole dissolution, so a second thread has to note when the first card
  // request arrives. After 20 seconds without one, cards_returned stays empty and the ASSERT below
  // fails. It needs no lock because it is read after join().
  std::thread watch([&] {
    if (prop_->sim().WaitFor([] { return !prop_->sim().Requests().empty(); },
                             std::chrono::seconds(20))) {
      cards_returned = Clock::now();
    }
  });
  EXPECT_EQ(Post("/v1/admin/dissolveClub", text::Sprintf("clubid=%d", club)), kDissolvedOk);
  watch.join();
  // The sink refers to local variables of this test, so it must be removed before they go out of
  // scope.
  vesk_->sim().SetRecordSink(nullptr);

  std::lock_guard lock(mu);
  ASSERT_TRUE(commanded && cards_returned);
  // Both rows were still there when the command arrived, so no delete had been committed before
  // it.
  EXPECT_EQ(rows_at_command, "1/1");
  // The cards go back inside the transaction, after its deletes.
  EXPECT_GE(*cards_returned - *commanded, admins::kDisbandWait);
  EXPECT_EQ(Rows(club), "0/0");
}

TEST_F(DissolveTest, RefusedCommandTouchesNothing) {
  const int64_t club = Club();
  // The simulator is set by the exact command text. Its message becomes "msg" as it is, and an
  // empty message stays empty, as the cancelop case shows. The dissolve form below leaves out
  // "union", which counts as kind 0.
  vesk_->sim().SetLuaCMD(text::Sprintf("lua OnDisband(%d)", club), 5, "club is playing");
  vesk_->sim().SetLuaCMD("family -cancelop 12 ab12", 6, "");
  EXPECT_EQ(Post("/v1/admin/dissolveClubV2", text::Sprintf("clubid=%d", club)),
            R"({"status":99,"msg":"club is playing"})");
  EXPECT_EQ(Post("/v1/admin/cancelop", "clubid=12&uuid=ab12"), R"({"status":99,"msg":""})");
  EXPECT_EQ(Rows(club), "1/1");
  EXPECT_THAT(prop_->sim().Requests(), IsEmpty());
}

// The game servers disband whatever club the command names: a club that is missing, or of the
// other kind, is refused before anything is sent.
TEST_F(DissolveTest, AClubOfTheOtherKindIsRefusedBeforeTheCommand) {
  const int64_t circle = Club(0);
  const int64_t team = Club(1);
  // The team club is asked for without "union", which reads as 0 and so does not match its kind 1.
  // Id 999999 lies just below the lowest AUTO_INCREMENT start of 1000000, so no club here can have
  // it.
  const struct {
    int64_t club;
    std::string fields;
  } cases[] = {
      {circle, text::Sprintf("clubid=%d&union=1", circle)},
      {team, text::Sprintf("clubid=%d", team)},
      {999999, "clubid=999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/v1/admin/dissolveClub", c.fields), kNoSuchClub) << c.fields;
    EXPECT_EQ(Post("/v1/admin/dissolveClubV2", c.fields), kNoSuchClub) << c.fields;
  }
  EXPECT_THAT(Commands(), IsEmpty());
  EXPECT_EQ(Rows(circle), "1/1");
  EXPECT_EQ(Rows(team), "1/1");
  EXPECT_THAT(prop_->sim().Requests(), IsEmpty());
}

// An unconfirmed earlier return stops the dissolution until an operator settles it.
TEST_F(DissolveTest, SettlingAnUnconfirmedReturn) {
  const int64_t club = Club();
  const auto id = static_cast<uint32_t>(club);
  // Writes the pending record directly instead of provoking a lost answer from the prop server.
  // The field values come back in the log line checked below.
  ASSERT_FALSE(models::WriteJournal(club, {.state = models::ReturnState::kUnknown,
                                           .manager = kManager,
                                           .cards = 30,
                                           .prop_request = "0123456789abcdef0123456789abcdef",
                                           .request = "r1",
                                           .at = 1}));
  const std::string dissolve = text::Sprintf("clubid=%d", club);
  EXPECT_EQ(Post("/v1/admin/dissolveClub", dissolve),
            R"({"status":99,"msg":"上次退卡结果未确认，请核实房卡是否到账并结算后再解散"})");
  EXPECT_EQ(Rows(club), "1/1");
  // The order of the rows matters: the two bad forms must leave the record pending, the third
  // settles it, and the fourth repeats the third and finds nothing left to settle.
  const struct {
    std::string fields;
    const char* answer;
  } settles[] = {
      {text::Sprintf("clubid=%d&outcome=maybe", club), kParams},
      {text::Sprintf("clubid=%d", club), kParams},
      {text::Sprintf("clubid=%d&outcome=returned", club), kOk},
      {text::Sprintf("clubid=%d&outcome=returned", club),
       R"({"status":99,"msg":"没有待确认的退卡记录"})"},
  };
  for (const auto& s : settles) {
    EXPECT_EQ(Post("/v1/admin/settleDissolve", s.fields), s.answer) << s.fields;
  }
  EXPECT_THAT(server_->LogText(),
              HasSubstr(text::Sprintf("SettleDissolution: club:%d manager:1001 cards:30 "
                                      "prop_request:0123456789abcdef0123456789abcdef request:r1 "
                                      "settled as returned",
                                      id)));
  // Settling as returned lifts the block, and the club is deleted without a card request, so the
  // 30 cards are not paid a second time.
  EXPECT_EQ(Post("/v1/admin/dissolveClub", dissolve), kDissolvedOk);
  EXPECT_EQ(Rows(club), "0/0");
  EXPECT_THAT(prop_->sim().Requests(), IsEmpty());  // the cards had arrived
}

TEST_F(DissolveTest, TransactionErrorsAreTheAnswerAfterTheCommand) {
  // This club has 5 frozen cards and a pre-authorization row, and it is refused for that. The
  // other club has nothing frozen and fails later, when the prop server refuses the cards.
  const int64_t frozen = Club(0, 30, 5);
  ASSERT_TRUE(server_->db()
                  .pool()
                  ->Exec("INSERT INTO pre_authorization_game (friendid) VALUES (?)", frozen)
                  .has_value());
  const int64_t refused = Club(1, 30, 0);
  // The code is set for the manager, whom both clubs share, so the differing answers show that the
  // frozen club's error is not the prop server's.
  prop_->sim().SetCode(kManager, 9);
  const struct {
    int64_t club;
    std::string fields;
    const char* answer;
  } cases[] = {
      {frozen, text::Sprintf("clubid=%d", frozen),
       R"({"status":99,"msg":"存在未解锁的房卡，请在24小时后解散"})"},
      {refused, text::Sprintf("clubid=%d&union=1", refused),
       R"({"status":99,"msg":"退卡失败请稍后重试"})"},
  };
  // Sized before the threads start, so each writes its own element and nothing is reallocated.
  // Running side by side lets the waits after the two commands overlap.
  std::vector<std::string> answers(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] { answers[i] = Post("/v1/admin/dissolveClub", cases[i].fields); });
  }
  for (auto& t : threads) t.join();
  // Reset after the joins: earlier it could let the refused club through, and left in place it
  // could affect later tests in this process.
  prop_->sim().SetCode(kManager, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].fields);
    EXPECT_EQ(answers[i], cases[i].answer);
    // The deletes come before the card return in the transaction, so "1/1" after a refused return
    // means they were rolled back.
    EXPECT_EQ(Rows(cases[i].club), "1/1");
  }
  // Every command was sent and stays sent.
  EXPECT_THAT(Commands(), UnorderedElementsAre(text::Sprintf("family -disband %d", frozen),
                                               text::Sprintf("family -disband %d", refused)));
}

TEST_F(DissolveTest, BadFormsSendNothing) {
  // The numbers sit just outside their ranges: 4294967296 is 2^32, one more than 32 unsigned bits
  // hold, and 128 and -129 surround the signed 8-bit range. In the uuids, + decodes to a blank,
  // %22 to a double quote, %5C to a backslash, %09 to a tab and %0A to a line feed. A blank would
  // split a "family" command, and a quote would end the Lua string early.
  const struct {
    const char* path;
    std::string fields;
  } cases[] = {
      {"/v1/admin/dissolveClub", ""},
      {"/v1/admin/dissolveClub", "clubid=0"},
      {"/v1/admin/dissolveClubV2", "clubid=-1"},
      {"/v1/admin/dissolveClub", "clubid=4294967296"},
      {"/v1/admin/dissolveClub", "clubid=12a"},
      {"/v1/admin/dissolveClubV2", "clubid=12&union=128"},
      {"/v1/admin/dissolveClub", "clubid=12&union=-129"},
      {"/v1/admin/cancelop", "uuid=ab12"},
      {"/v1/admin/cancelop", "clubid=12"},
      {"/v1/admin/cancelopV2", "clubid=12&uuid="},
      {"/v1/admin/cancelop", "clubid=12&uuid=ab+12"},  // a blank
      {"/v1/admin/cancelopV2", "clubid=12&uuid=ab%2212"},
      {"/v1/admin/cancelopV2", "clubid=12&uuid=ab%5C12"},
      {"/v1/admin/cancelop", "clubid=12&uuid=ab%0912"},
      {"/v1/admin/cancelopV2", "clubid=12&uuid=ab12%0A"},
      {"/v1/admin/cancelop", "clubid=12&uuid=%01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(c.path, c.fields), kParams) << c.path << " " << c.fields;
  }
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(DissolveTest, ConcurrentDissolutionsOfOneClubSucceedOnce) {
  const int64_t club = Club();
  // The first to lock the row holds it across a slow prop call.
  prop_->sim().SetDelay(std::chrono::milliseconds(300));
  // One request goes to each endpoint version, so the test also shows that the two exclude each
  // other.
  std::string answers[2];
  std::thread a(
      [&] { answers[0] = Post("/v1/admin/dissolveClub", text::Sprintf("clubid=%d", club)); });
  std::thread b(
      [&] { answers[1] = Post("/v1/admin/dissolveClubV2", text::Sprintf("clubid=%d", club)); });
  a.join();
  b.join();
  prop_->sim().SetDelay(std::chrono::milliseconds(0));
  // Either thread may win, so the order is left open. The loser gets the same answer as for a club
  // that never existed.
  EXPECT_THAT(answers, UnorderedElementsAre(kDissolvedOk, kNoSuchClub));
  // Both commands go out because the winner deletes the row after its wait of a second or more, so
  // the other request still finds the club in its first check. The loser fails later, at the
  // database, and returns no cards.
  EXPECT_EQ(Commands().size(), 2u);
  EXPECT_EQ(prop_->sim().Requests().size(), 1u);
  EXPECT_EQ(Rows(club), "0/0");
}

TEST_F(DissolveTest, DebugLines) {
  EXPECT_EQ(Post("/v1/admin/cancelopV2", "clubid=12&uuid=ab12"), kOk);
  // The form is refused for its missing uuid, yet its body is expected in the log, with ClubID
  // filled in and UUID empty.
  EXPECT_EQ(Post("/v1/admin/cancelop", "clubid=13"), kParams);
  // Union -2 fits the signed 8-bit field, so the form is accepted and the club check refuses it.
  // Id 77 appears as 0x4d in the log, since 4 * 16 + 13 = 77.
  EXPECT_EQ(Post("/v1/admin/dissolveClub", "clubid=77&union=-2"), kNoSuchClub);
  const std::string log = server_->LogText();
  EXPECT_THAT(log, HasSubstr("ClosureClub: body: &admins.CancelopReq{ClubID:12, UUID:\"ab12\"}"));
  EXPECT_THAT(log, HasSubstr("ClosureClub: body: &admins.CancelopReq{ClubID:13, UUID:\"\"}"));
  // An unsigned field prints in hexadecimal in the typed-literal form.
  EXPECT_THAT(log, HasSubstr("ServiceUserDissolve: body: &admins.DissolveReq{ClubID:0x4d, "
                             "Union:-2}"));
}

// The uuid rule belongs to the field, whatever the body's encoding.
TEST(CancelopReqBinding, UuidRefusesQuotesBackslashesBlanksAndControls) {
  const struct {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"clubid":12,"uuid":"ab12"})", true},
      {R"({"clubid":12,"uuid":"房间\u007f-1"})", true},  // DEL and non-ASCII are kept
      {R"({"clubid":12,"uuid":"a b"})", false},
      {R"({"clubid":12,"uuid":"a\"b"})", false},
      {R"({"clubid":12,"uuid":"a\\b"})", false},
      {R"({"clubid":12,"uuid":"a\u001fb"})", false},
      {R"({"clubid":12,"uuid":"\u0000"})", false},
  };
  for (const auto& c : cases) {
    admins::CancelopReq req;
    EXPECT_EQ(form::BindJson(c.json, req).ok(), c.ok) << c.json;
  }
  // The same rule through the form binder: %20 decodes to a blank, and the error must name the
  // field.
  form::Values v;
  ASSERT_FALSE(form::ParseQuery("clubid=12&uuid=a%20b", v));
  admins::CancelopReq req;
  EXPECT_THAT(form::BindForm(v, nullptr, req).Text(), HasSubstr("uuid"));
}

}  // namespace
