// The club dissolution transaction against a real MariaDB server (a scratch database of its own),
// the real Redis server (the journal) and the prop server simulator. Needs the servers of
// scripts/stack.sh; fails without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/kafka/kafka.h"
#include "clients/prop/client.h"
#include "clients/propsrv/propsrv.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/logs.h"
#include "core/request_scope.h"
#include "core/text.h"
#include "sim/kafka/sim.h"
#include "sim/prop/prop_sim.h"
#include "store/db/dbx.h"
#include "store/models/journal.h"
#include "store/models/models.h"
#include "store/redis/redis.h"
#include "support/child.h"
#include "support/database.h"
#include "support/env.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Entries = std::vector<std::pair<int32_t, int64_t>>;

constexpr uint32_t kManager = 1001;
// The journal's Redis database for this binary's processes (their club numbers are their own).
constexpr int64_t kRedisDB = 3;

void ConnectRedis() {
  ASSERT_FALSE(redis::Init(testsupport::Env("CLUB_REDIS_ADDR"),
                           testsupport::Env("CLUB_REDIS_PASSWORD"), kRedisDB, 4, 3));
}

models::JournalEntry Journal(int64_t club) {
  auto e = models::ReadJournal(club);
  EXPECT_TRUE(e) << e.error().Text();
  return e ? *e : models::JournalEntry{};
}

class DissolveTxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testsupport::DbxScratch("store_dissolve_test", 4, 16);
    ConnectRedis();
    // Club numbers of this process's own: the test cases run as processes side by side, and
    // the journal's keys carry the club number.
    Exec(text::Sprintf("ALTER TABLE club_friends AUTO_INCREMENT = %d",
                       1000000 + int64_t{::getpid()} * 1000));
    log_dir_ = std::filesystem::temp_directory_path() / db_->name();
    std::filesystem::create_directories(log_dir_);
    logs::Init(log_dir_.string(), "dissolve", logs::kDebug, true);

    sim_ = new propsim::PropSim;
    ASSERT_FALSE(sim_->Start());
    propsrv::Conn("127.0.0.1", sim_->Port(), kPropTimeoutSeconds);
    ASSERT_NE(prop::DefaultClient(), nullptr);

    auto cluster = kafkasim::Cluster::Start(1, {{kTopic, 2}});
    ASSERT_TRUE(cluster) << cluster.error().Text();
    kafka_ = std::move(cluster.value()).release();
  }

  static void TearDownTestSuite() {
    models::StopLateAnswers();
    kafka::ResetForTest();
    delete kafka_;
    prop::ShutdownClient();
    delete sim_;
    dbx::Close();
    delete db_;
    logs::Init("", "", logs::kInfo, false);
    std::error_code ec;
    std::filesystem::remove_all(log_dir_, ec);
  }

  // Balances in the simulator are not reset here, so a test that looks at one has to compare it
  // with an earlier reading.
  void SetUp() override {
    FreeCard(false);
    sim_->ClearRecord();
  }

  // Loads a whole configuration and not just the flag, so the broker address and the topic have to
  // be repeated whenever the flag changes.
  static void FreeCard(bool on) {
    ASSERT_FALSE(config::LoadYaml(
        text::Sprintf("freecard: %v\nkafka:\n  brokers: [%q]\n  topic_opcard: %s\n", on,
                      kafka_->BootstrapServers(), kTopic)));
  }

  // The card-movement events of the club on the topic, oldest first; each must have no key.
  static std::vector<std::string> Events(int64_t club) {
    auto messages = kafka_->ReadTopic(kTopic);
    EXPECT_TRUE(messages) << messages.error().Text();
    std::vector<std::string> out;
    if (!messages) return out;
    // Works because the events are compact JSON whose sorted keys put club_friends_id first. The
    // closing quote and comma keep club 8 from matching club 88.
    const std::string mark = text::Sprintf(R"({"club_friends_id":"%d",)", club);
    for (const kafkasim::Message& m : *messages) {
      // Searching backwards from position 0 can match at the very start alone, so this is a test
      // for a prefix.
      if (m.value.rfind(mark, 0) != 0) continue;
      EXPECT_FALSE(m.key.has_value());
      out.push_back(m.value);
    }
    return out;
  }

  static void Exec(const std::string& q) {
    auto r = db_->pool()->Exec(q);
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error().Text();
  }

  // A club with two members and two tags; its number. A closure log row and a pending
  // pre-authorised game of the club's own are added when asked for.
  static int64_t Club(int kind, int64_t cards, int64_t freeze, bool pre_authorised = false,
                      int64_t id = 0) {
    // NULLIF turns an id of 0 into NULL, for which the server picks the next number; a given id
    // such as 88 is stored as it is.
    auto r = db_->pool()->Exec(
        "INSERT INTO club_friends (id, manage_game_user_id, name, card_number, freeze_card, "
        "`union`) VALUES (NULLIF(?, 0), ?, 'c', ?, ?, ?)",
        id, kManager, cards, freeze, kind);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // Falls back to 0 when the insert failed, so the helper can still return a number after the
    // failure is recorded.
    const int64_t club = r.has_value() ? r->last_insert_id : 0;
    for (uint32_t member : {kManager, 2002u}) {
      Exec(
          text::Sprintf("INSERT INTO club_member_friends (club_friends_id, game_user_id) VALUES "
                        "(%d, %d)",
                        club, member));
    }
    Exec(text::Sprintf("INSERT INTO t_group_tags (FriendID) VALUES (%d), (%d)", club, club));
    // This row is expected to outlive the club: a complete dissolution reads "0/0/0/1/0".
    Exec(text::Sprintf("INSERT INTO op_closure_log (club_friends_id) VALUES (%d)", club));
    if (pre_authorised) {
      Exec(text::Sprintf("INSERT INTO pre_authorization_game (friendid) VALUES (%d)", club));
    }
    return club;
  }

  // The club's rows as "clubs/members/tags/closure log/pre-authorised", e.g. "1/2/2/1/0".
  static std::string Rows(int64_t club) {
    std::string out;
    for (const char* q : {"SELECT COUNT(*) FROM club_friends WHERE id = ?",
                          "SELECT COUNT(*) FROM club_member_friends WHERE club_friends_id = ?",
                          "SELECT COUNT(*) FROM t_group_tags WHERE FriendID = ?",
                          "SELECT COUNT(*) FROM op_closure_log WHERE club_friends_id = ?",
                          "SELECT COUNT(*) FROM pre_authorization_game WHERE friendid = ?"}) {
      // A failed query shows up as -1 in the text and cannot pass for an empty table.
      int64_t n = -1;
      core::Error err = db_->pool()->QueryRow(q, club).Scan(&n);
      EXPECT_FALSE(err) << err.Text();
      out += (out.empty() ? "" : "/") + std::to_string(n);
    }
    return out;
  }

  // The entries of the prop requests since the test began; each must be the manager's
  // "club"/"dissolve" request with flag 0 and no session.
  static std::vector<Entries> PropCalls() {
    std::vector<Entries> out;
    for (const propsim::Request& r : sim_->Requests()) {
      EXPECT_EQ(r.MessageID, 4001);
      EXPECT_EQ(r.UserID, kManager);
      EXPECT_EQ(r.Optype, "club");
      EXPECT_THAT(r.Ext, ElementsAre("dissolve", "", ""));  // the one ext text
      EXPECT_EQ(r.Flag, 0);
      out.push_back(r.Entries);
    }
    return out;
  }

  static std::string LogText() {
    // Lines may not have reached the files yet, so they are flushed before reading. The files also
    // hold what earlier tests logged, so callers look for text with their own club or manager in
    // it.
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

  // Copies the record out whatever the result, because the refusal tests check what it holds after
  // an error. Callers that do not need it pass nothing.
  static core::Error Dissolve(int64_t club, int kind, models::ClubFriends* out = nullptr) {
    models::ClubFriends rec;
    core::Error err =
        models::DissClubFriendsTx(rec, static_cast<uint32_t>(club), static_cast<int8_t>(kind));
    if (out) *out = rec;
    return err;
  }

  static constexpr int kPropTimeoutSeconds = 2;
  static constexpr const char* kTopic = "club_opcard";
  static inline kafkasim::Cluster* kafka_ = nullptr;
  static inline testsupport::DbxScratch* db_ = nullptr;
  static inline std::filesystem::path log_dir_;
  static inline propsim::PropSim* sim_ = nullptr;
};

TEST_F(DissolveTxTest, RemovesTheClubAndReturnsItsCardsToTheManager) {
  ASSERT_FALSE(models::ClearJournal(88));
  const int64_t club = Club(0, 30, 0, false, 88);
  const int64_t other = Club(0, 7, 0);
  const int64_t before = sim_->Balance(kManager, 258);
  models::ClubFriends rec;
  ASSERT_FALSE(Dissolve(club, 0, &rec));
  // The four fields of the locked row; nothing else.
  EXPECT_EQ(rec.ID, club);
  EXPECT_EQ(rec.Cardnumber, 30);
  EXPECT_EQ(rec.Freezecard, 0);
  EXPECT_EQ(rec.Managegameuserid, kManager);
  EXPECT_EQ(rec.Name, "");
  // Members, club and tags are gone; the closure log stays; another club is untouched.
  EXPECT_EQ(Rows(club), "0/0/0/1/0");
  EXPECT_EQ(Rows(other), "1/2/2/1/0");
  EXPECT_THAT(PropCalls(), ElementsAre(Entries{{258, 30}}));
  EXPECT_EQ(sim_->Balance(kManager, 258), before + 30);
  EXPECT_THAT(Events(88),
              ElementsAre(R"({"club_friends_id":"88","game_user_id":"1001",)"
                          R"("manage_game_user_id":"1001","prop_after":"0","prop_before":"30",)"
                          R"("prop_value":"30","type":"6"})"));
  // The commit took the journal entry with it.
  EXPECT_EQ(Journal(club).state, models::ReturnState::kNone);
  // Dissolved already.
  EXPECT_EQ(Dissolve(club, 0).Text(), "亲友圈ID错误");
  EXPECT_EQ(PropCalls().size(), 1u);
  EXPECT_EQ(Events(88).size(), 1u);
}

// The first three cases find no row for the given id and kind together, and so share one error
// text. The last finds its row but has 5 frozen cards and a pending game.
TEST_F(DissolveTxTest, RefusalsChangeNothingAndReturnNoCards) {
  const int64_t circle = Club(0, 30, 0);
  const int64_t team = Club(1, 30, 0);
  const int64_t frozen = Club(0, 30, 5, /*pre_authorised=*/true);
  const struct {
    int64_t club;
    int kind;
    const char* text;
    const char* rows;
  } cases[] = {
      {circle, 1, "亲友圈ID错误", "1/2/2/1/0"},  // the kind does not match
      {team, 0, "亲友圈ID错误", "1/2/2/1/0"},
      {999999, 0, "亲友圈ID错误", "0/0/0/0/0"},
      {frozen, 0, "存在未解锁的房卡，请在24小时后解散", "1/2/2/1/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.club);
    models::ClubFriends rec;
    EXPECT_EQ(Dissolve(c.club, c.kind, &rec).Text(), c.text);
    EXPECT_EQ(Rows(c.club), c.rows);
    EXPECT_THAT(Events(c.club), IsEmpty());
  }
  // Checked after the loop, so it covers all four refusals at once.
  EXPECT_THAT(PropCalls(), IsEmpty());

  // The record holds the locked row's values after a refusal too.
  models::ClubFriends rec;
  EXPECT_TRUE(Dissolve(frozen, 0, &rec));
  EXPECT_EQ(rec.ID, frozen);
  EXPECT_EQ(rec.Freezecard, 5);
  EXPECT_EQ(rec.Cardnumber, 30);
}

// Frozen cards block a dissolution when the club also has pending games of its own. Here it has
// none, and the full 12 cards go back without the 5 being taken off.
TEST_F(DissolveTxTest, FrozenCardsWithoutPendingGamesDoNotStopIt) {
  const int64_t club = Club(1, 12, 5);
  // Another club's pending game is not this club's.
  Club(1, 1, 5, /*pre_authorised=*/true);
  ASSERT_FALSE(Dissolve(club, 1));
  EXPECT_EQ(Rows(club), "0/0/0/1/0");
  EXPECT_THAT(PropCalls(), ElementsAre(Entries{{258, 12}}));
}

// With free cards on, the rows are still deleted but there is no count of pending games, no prop
// request and no event. The pending game would otherwise block this club, which has frozen cards.
TEST_F(DissolveTxTest, FreeCardsSkipTheCountAndTheReturn) {
  const int64_t club = Club(0, 30, 5, /*pre_authorised=*/true);
  FreeCard(true);
  // No count is made: it could not be, with its table away.
  Exec("RENAME TABLE pre_authorization_game TO pre_authorization_game_away");
  core::Error err = Dissolve(club, 0);
  // The table is put back before any check, because Rows reads it and later tests need it.
  Exec("RENAME TABLE pre_authorization_game_away TO pre_authorization_game");
  EXPECT_FALSE(err) << err.Text();
  // The last 1 is the pending game's row, which a dissolution does not delete.
  EXPECT_EQ(Rows(club), "0/0/0/1/1");
  EXPECT_THAT(PropCalls(), IsEmpty());
  EXPECT_THAT(Events(club), IsEmpty());
}

// An empty club takes the same path as a full one: the request and the event are sent with an
// amount of 0.
TEST_F(DissolveTxTest, NoCardsAreStillReturnedAsZero) {
  const int64_t club = Club(0, 0, 0);
  ASSERT_FALSE(Dissolve(club, 0));
  EXPECT_THAT(PropCalls(), ElementsAre(Entries{{258, 0}}));
  EXPECT_THAT(Events(club), ElementsAre(models::OpCardEvent(club, kManager, 0)));
}

TEST_F(DissolveTxTest, PropServerRefusingOrSilentLeavesTheClub) {
  const int64_t club = Club(0, 30, 0);
  sim_->SetCode(kManager, 9);
  EXPECT_EQ(Dissolve(club, 0).Text(), "退卡失败请稍后重试");
  sim_->SetCode(kManager, 0);
  EXPECT_EQ(Rows(club), "1/2/2/1/0");
  EXPECT_THAT(LogText(), HasSubstr("g.OpDataX fali dissolve userid:1001 awards:map[258:30] \n"));
  EXPECT_EQ(Journal(club).state, models::ReturnState::kRefused);

  // No answer within the request time-out: the server may have acted, so the next attempt
  // returns nothing until an operator settles what happened; the row lock is let go meanwhile.
  sim_->SetSilent(true);
  EXPECT_EQ(Dissolve(club, 0).Text(), "退卡失败请稍后重试");
  sim_->SetSilent(false);
  EXPECT_EQ(Journal(club).state, models::ReturnState::kUnknown);
  EXPECT_EQ(Dissolve(club, 0), models::ErrReturnUnconfirmed);
  EXPECT_THAT(LogText(), HasSubstr(text::Sprintf(
                             "DissClubFriendsTx: the earlier card return is unconfirmed, nothing "
                             "sent, club:%d manager:1001 cards:30 prop_request:%s",
                             club, sim_->Requests().back().RequestID)));
  EXPECT_EQ(Rows(club), "1/2/2/1/0");
  EXPECT_THAT(Events(club), IsEmpty());
  EXPECT_EQ(PropCalls().size(), 2u);

  // The cards did arrive: the next attempt completes without a second return.
  ASSERT_FALSE(models::SettleDissolution(static_cast<uint32_t>(club), true));
  EXPECT_EQ(models::SettleDissolution(static_cast<uint32_t>(club), true),
            models::ErrNothingToSettle);
  EXPECT_FALSE(Dissolve(club, 0));
  EXPECT_EQ(Rows(club), "0/0/0/1/0");
  EXPECT_EQ(PropCalls().size(), 2u);
  EXPECT_THAT(Events(club), ElementsAre(models::OpCardEvent(club, kManager, 30)));
  EXPECT_EQ(Journal(club).state, models::ReturnState::kNone);
}

// What a later attempt does with the entry an earlier one left (the club still present).
TEST_F(DissolveTxTest, AnEarlierAttemptsEntryDecidesTheReturn) {
  using models::ReturnState;
  const struct {
    const char* name;
    ReturnState state;
    bool event;
    bool settle_refused;  // an operator settles it "refused" first
    const char* text;
    size_t prop_calls;
    size_t events;
    const char* rows;
  } cases[] = {
      {"returned", ReturnState::kReturned, false, false, "", 0, 1, "0/0/0/1/0"},
      {"returned, event out", ReturnState::kReturned, true, false, "", 0, 0, "0/0/0/1/0"},
      {"refused", ReturnState::kRefused, false, false, "", 1, 1, "0/0/0/1/0"},
      {"sending", ReturnState::kSending, false, false,
       "上次退卡结果未确认，请核实房卡是否到账并结算后再解散", 0, 0, "1/2/2/1/0"},
      {"unknown", ReturnState::kUnknown, false, false,
       "上次退卡结果未确认，请核实房卡是否到账并结算后再解散", 0, 0, "1/2/2/1/0"},
      {"unknown, settled refused", ReturnState::kUnknown, false, true, "", 1, 1, "0/0/0/1/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRecord();
    const int64_t club = Club(0, 30, 0);
    models::JournalEntry earlier{.state = c.state,
                                 .manager = kManager,
                                 .cards = 30,
                                 .prop_request = "0123456789abcdef0123456789abcdef",
                                 .request = "earlier-request",
                                 .at = 1700000000,
                                 .event = c.event};
    ASSERT_FALSE(models::WriteJournal(club, earlier));
    if (c.settle_refused) {
      ASSERT_FALSE(models::SettleDissolution(static_cast<uint32_t>(club), false));
    }
    const uint64_t unconfirmed = models::GetDissolutionStats().unconfirmed;
    EXPECT_EQ(Dissolve(club, 0).Text(), c.text);
    EXPECT_EQ(PropCalls().size(), c.prop_calls);
    EXPECT_EQ(Events(club).size(), c.events);
    EXPECT_EQ(Rows(club), c.rows);
    const bool refused_unconfirmed = *c.text != '\0';
    EXPECT_EQ(models::GetDissolutionStats().unconfirmed, unconfirmed + refused_unconfirmed);
    // Kept while unconfirmed, gone with the commit.
    EXPECT_EQ(Journal(club).state, refused_unconfirmed ? c.state : ReturnState::kNone);
  }
  EXPECT_THAT(LogText(), HasSubstr("without a second return: the earlier attempt "
                                   "(request:earlier-request prop_request:"
                                   "0123456789abcdef0123456789abcdef at:1700000000) returned "
                                   "manager:1001 cards:30"));
}

// The entry is written before the prop request, with what an operator needs to find it.
TEST_F(DissolveTxTest, TheJournalHoldsTheAttemptUntilItsCommit) {
  const int64_t club = Club(0, 30, 0);
  sim_->SetDelay(std::chrono::milliseconds(500));
  core::SetClockForTest(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); });
  core::Error err;
  std::thread t([&] {
    const std::string rid = "rid-journal-1";
    core::RequestScope scope(rid);
    err = Dissolve(club, 0);
  });
  ASSERT_TRUE(sim_->WaitFor([] { return !sim_->Requests().empty(); }, std::chrono::seconds(10)));
  const models::JournalEntry e = Journal(club);
  t.join();
  sim_->SetDelay(std::chrono::milliseconds(0));
  core::SetClockForTest(nullptr);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(e.state, models::ReturnState::kSending);
  EXPECT_EQ(e.manager, kManager);
  EXPECT_EQ(e.cards, 30);
  EXPECT_EQ(e.prop_request, sim_->Requests()[0].RequestID);
  EXPECT_EQ(e.request, "rid-journal-1");
  EXPECT_EQ(e.at, 1767225600);
  EXPECT_FALSE(e.event);
  EXPECT_EQ(Journal(club).state, models::ReturnState::kNone);
  // At least 30 days to live while it is kept.
  ASSERT_FALSE(models::WriteJournal(club, e));
  auto ttl = redis::Client()->Do({"TTL", models::JournalKey(club)});
  ASSERT_TRUE(ttl);
  EXPECT_GE(ttl->integer, 30 * 24 * 3600 - 5);
  ASSERT_FALSE(models::ClearJournal(club));
}

// Redis refuses the entry (a key of another type stands in for a dead server): nothing is sent.
TEST_F(DissolveTxTest, NoJournalNoReturn) {
  const int64_t club = Club(0, 30, 0);
  ASSERT_TRUE(redis::Client()->Do({"SET", models::JournalKey(club), "x"}));
  EXPECT_EQ(Dissolve(club, 0), models::ErrJournalUnavailable);
  ASSERT_FALSE(models::ClearJournal(club));
  EXPECT_THAT(PropCalls(), IsEmpty());
  EXPECT_EQ(Rows(club), "1/2/2/1/0");
  EXPECT_THAT(LogText(), HasSubstr(text::Sprintf("nothing returned, club:%d err:WRONGTYPE", club)));
}

// Answers that come after the caller gave up: a return or a refusal reaches the journal; an
// answer whose id matches nothing leaves the return unconfirmed.
TEST_F(DissolveTxTest, LateAnswersReachTheJournal) {
  using models::ReturnState;
  const struct {
    const char* name;
    int8_t code;
    bool wrong_id;
    ReturnState after;
    const char* log;
  } cases[] = {
      {"returned", 0, false, ReturnState::kReturned,
       "late answer of the card return, club:%d "
       "manager:1001 cards:30 request:%s code:0 "
       "journal:returned"},
      {"refused", 9, false, ReturnState::kRefused,
       "late answer of the card return, club:%d "
       "manager:1001 cards:30 request:%s code:9 "
       "journal:refused"},
      {"wrong id", 0, true, ReturnState::kUnknown,
       "DissClubFriendsTx: prop answer for no request in flight: request:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRecord();
    const int64_t club = Club(0, 30, 0);
    sim_->SetCode(kManager, c.code);
    sim_->SetWrongRequestIDs(c.wrong_id);
    // Past the client's 2 s time-out.
    sim_->SetDelay(std::chrono::milliseconds(c.wrong_id ? 0 : 2500));
    EXPECT_EQ(Dissolve(club, 0).Text(), "退卡失败请稍后重试");
    sim_->SetCode(kManager, 0);
    sim_->SetWrongRequestIDs(false);
    sim_->SetDelay(std::chrono::milliseconds(0));
    const std::string id = sim_->Requests()[0].RequestID;
    const std::string line = c.wrong_id ? c.log : text::Sprintf(c.log, club, id);
    EXPECT_TRUE(testsupport::Await(
        [&] {
          models::DrainLateAnswersForTest();
          return LogText().find(line) != std::string::npos;
        },
        std::chrono::seconds(5)))
        << line;
    EXPECT_EQ(Journal(club).state, c.after);
    // The next attempt: completes (returned), returns (refused) or stops (unconfirmed).
    const core::Error again = Dissolve(club, 0);
    EXPECT_EQ(PropCalls().size(), c.after == ReturnState::kRefused ? 2u : 1u);
    if (c.after == ReturnState::kUnknown) {
      EXPECT_EQ(again, models::ErrReturnUnconfirmed);
      EXPECT_EQ(Rows(club), "1/2/2/1/0");
    } else {
      EXPECT_FALSE(again) << again.Text();
      EXPECT_EQ(Rows(club), "0/0/0/1/0");
      EXPECT_EQ(Events(club).size(), 1u);
    }
  }
}

// Moves one table away per round so that the statement using it fails. Deletes that had already
// run must be undone, which the unchanged row counts show.
TEST_F(DissolveTxTest, StatementFailuresRollBackAndAreLogged) {
  const struct {
    const char* table;
    const char* line;  // the log line's beginning
  } cases[] = {
      {"club_friends",
       "DissClubFriendsTx: select `card_number`, `freeze_card`, `id` from club_friends WHERE id "
       "= ?  and `union` = ?  LIMIT 1  FOR UPDATE  club:%d   err:"},
      {"pre_authorization_game",
       "DissClubFriendsTx: select count(*) from `pre_authorization_game` where `friendid` = ? "
       "club:%d err:"},
      {"club_member_friends",
       "DissClubFriendsTx: delete from club_member_friends where `club_friends_id` = ? club:%d "
       "err:"},
      {"t_group_tags",
       "DissClubFriendsTx: delete from `t_group_tags` where `FriendID` = ? club:%d err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const int64_t club = Club(0, 30, 5);
    Exec(text::Sprintf("RENAME TABLE %s TO away", c.table));
    core::Error err = Dissolve(club, 0);
    // Renamed back before the checks, since Rows counts in all five tables and the next round
    // creates a club in them.
    Exec(text::Sprintf("RENAME TABLE away TO %s", c.table));
    // The database's own text.
    EXPECT_THAT(err.Text(), HasSubstr("doesn't exist"));
    EXPECT_EQ(Rows(club), "1/2/2/1/0");
    // The format is filled with the club number first, and the database's error text then
    // completes the line, so text logged by an earlier round cannot match.
    EXPECT_THAT(LogText(), HasSubstr(text::Sprintf(c.line, club) + err.Text() + " \n"));
  }
  // No cards went back in any of the four rounds, so the prop request has to come after these
  // statements. Moving it ahead of one would return cards for a club that stays.
  EXPECT_THAT(PropCalls(), IsEmpty());
}

TEST_F(DissolveTxTest, ConcurrentDissolutionsOfOneClub) {
  const int64_t club = Club(0, 30, 0);
  // The first holds the row lock across a slow prop call while the second waits for it.
  sim_->SetDelay(std::chrono::milliseconds(300));
  // Each thread writes its own element and both are read after the joins, so no lock is needed.
  std::string texts[2];
  std::thread a([&] { texts[0] = Dissolve(club, 0).Text(); });
  std::thread b([&] { texts[1] = Dissolve(club, 0).Text(); });
  a.join();
  b.join();
  sim_->SetDelay(std::chrono::milliseconds(0));
  // Either thread may come first. The loser's locked read resumes after the winner's commit and
  // finds no row, hence one empty text and one lookup error.
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre("", "亲友圈ID错误"));
  EXPECT_EQ(Rows(club), "0/0/0/1/0");
  EXPECT_THAT(PropCalls(), ElementsAre(Entries{{258, 30}}));
  EXPECT_EQ(Events(club).size(), 1u);
}

// Kafka unreachable: the send gives up within its bound and the club is dissolved all the same.
TEST_F(DissolveTxTest, KafkaDownStillDissolves) {
  const int64_t club = Club(0, 30, 0);
  ASSERT_FALSE(kafka_->BrokerDown(-1));
  core::Error err = Dissolve(club, 0);
  // Brought back before the checks, as Events has to read the topic and later tests publish to it.
  ASSERT_FALSE(kafka_->BrokerUp(-1));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Rows(club), "0/0/0/1/0");
  EXPECT_THAT(PropCalls(), ElementsAre(Entries{{258, 30}}));
  EXPECT_THAT(Events(club), IsEmpty());
}

// The connection is lost while the prop call runs: the commit fails after the cards went back.
TEST_F(DissolveTxTest, FailedCommitLeavesTheClubAndLogsTheReturnedCards) {
  const int64_t club = Club(0, 30, 0);
  sim_->SetDelay(std::chrono::milliseconds(500));
  core::Error err;
  std::thread t([&] { err = Dissolve(club, 0); });
  ASSERT_TRUE(sim_->WaitFor([] { return !sim_->Requests().empty(); }, std::chrono::seconds(10)));
  int64_t thread_id = 0;
  core::Error found =
      db_->pool()
          ->QueryRow(
              "SELECT t.trx_mysql_thread_id FROM information_schema.innodb_trx t JOIN "
              "information_schema.processlist p ON p.ID = t.trx_mysql_thread_id "
              "WHERE p.DB = ?",
              db_->name())
          .Scan(&thread_id);
  EXPECT_FALSE(found) << found.Text();
  Exec(text::Sprintf("KILL %d", thread_id));
  t.join();
  sim_->SetDelay(std::chrono::milliseconds(0));

  EXPECT_EQ(err.Text(), "sql: transaction has already been committed or rolled back");
  EXPECT_EQ(Rows(club), "1/2/2/1/0");
  EXPECT_THAT(PropCalls(), ElementsAre(Entries{{258, 30}}));
  EXPECT_EQ(Events(club).size(), 1u);  // published before the commit, and not taken back
  EXPECT_THAT(LogText(),
              HasSubstr(text::Sprintf("DissClubFriendsTx: commit failed after the cards were "
                                      "returned and the event published, club:%d "
                                      "manager:1001 cards:30 err:",
                                      club)));
  const models::JournalEntry kept = Journal(club);
  EXPECT_EQ(kept.state, models::ReturnState::kReturned);
  EXPECT_TRUE(kept.event);

  // The retry the answer asks for completes the dissolution: no second return, no second event.
  EXPECT_FALSE(Dissolve(club, 0));
  EXPECT_EQ(Rows(club), "0/0/0/1/0");
  EXPECT_EQ(PropCalls().size(), 1u);
  EXPECT_EQ(Events(club).size(), 1u);
  EXPECT_EQ(Journal(club).state, models::ReturnState::kNone);
}

// A MariaDB server of the test's own restarted while a dissolution waits for the prop server:
// the commit fails, the server has undone the deletes, and once it is back the pool reconnects
// and the club dissolves whole.
TEST(DissolveTxRestart, RestartMidwayLeavesNoHalfDeletedClub) {
  testsupport::PrivateMariaDB server;
  const db::ConnectOptions o = server.Options();
  {
    auto pool = db::Pool::Open(o);
    for (const auto& stmt : testsupport::SchemaStatements(
             std::filesystem::path(testsupport::Env("CLUB_SCHEMA_DIR")) / "club.sql")) {
      auto r = pool->Exec(stmt);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    for (const char* q :
         {"INSERT INTO club_friends (id, manage_game_user_id, name, card_number) VALUES "
          "(5, 1001, 'c', 30)",
          "INSERT INTO club_member_friends (club_friends_id, game_user_id) VALUES (5, 1001)",
          "INSERT INTO t_group_tags (FriendID) VALUES (5)"}) {
      ASSERT_TRUE(pool->Exec(q).has_value()) << q;
    }
    pool->Close();
  }
  ASSERT_FALSE(dbx::ConnMySQL(text::Sprintf("%s:%d", o.host, o.port), o.database, o.user,
                              o.password, 4, 16));
  ASSERT_FALSE(config::LoadYaml("freecard: false\n"));
  ConnectRedis();
  ASSERT_FALSE(models::ClearJournal(5));
  propsim::PropSim sim;
  ASSERT_FALSE(sim.Start());
  propsrv::Conn("127.0.0.1", sim.Port(), 5);
  const auto rows = [] {
    int64_t clubs = -1, members = -1, tags = -1;
    const db::Database& d = *dbx::MysqlDB();
    EXPECT_FALSE(d.QueryRow("SELECT COUNT(*) FROM club_friends WHERE id = 5").Scan(&clubs));
    EXPECT_FALSE(d.QueryRow("SELECT COUNT(*) FROM club_member_friends WHERE club_friends_id = 5")
                     .Scan(&members));
    EXPECT_FALSE(d.QueryRow("SELECT COUNT(*) FROM t_group_tags WHERE FriendID = 5").Scan(&tags));
    return text::Sprintf("%d/%d/%d", clubs, members, tags);
  };

  sim.SetDelay(std::chrono::milliseconds(1500));
  core::Error err;
  std::thread t([&] {
    models::ClubFriends rec;
    err = models::DissClubFriendsTx(rec, 5, 0);
  });
  ASSERT_TRUE(sim.WaitFor([&] { return !sim.Requests().empty(); }, std::chrono::seconds(10)));
  server.Restart();
  t.join();
  sim.SetDelay(std::chrono::milliseconds(0));
  EXPECT_EQ(err.Text(), "sql: transaction has already been committed or rolled back");
  EXPECT_EQ(rows(), "1/1/1");

  models::ClubFriends rec;
  core::Error again = models::DissClubFriendsTx(rec, 5, 0);
  EXPECT_FALSE(again) << again.Text();
  EXPECT_EQ(rows(), "0/0/0");
  EXPECT_EQ(sim.Balance(1001, 258), 30);  // returned once: the retry completed the first
  prop::ShutdownClient();
  dbx::Close();
}

// A database frozen (SIGSTOP) while the commit is on its way: the commit and the check after it
// time out, so the outcome is unknown and nothing says the commit failed; the journal keeps the
// return. The server, thawed, applies the commit; the next dissolution returns nothing.
TEST(DissolveTxFrozen, CommitOfUnknownOutcomeKeepsTheReturn) {
  testsupport::PrivateMariaDB server;
  const db::ConnectOptions o = server.Options();
  {
    auto pool = db::Pool::Open(o);
    for (const auto& stmt : testsupport::SchemaStatements(
             std::filesystem::path(testsupport::Env("CLUB_SCHEMA_DIR")) / "club.sql")) {
      auto r = pool->Exec(stmt);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    ASSERT_TRUE(pool->Exec("INSERT INTO club_friends (id, manage_game_user_id, name, card_number) "
                           "VALUES (6, 1001, 'c', 30)")
                    .has_value());
    pool->Close();
  }
  // Statements wait at most 1 s for the server.
  ASSERT_FALSE(dbx::ConnMySQL(text::Sprintf("%s:%d", o.host, o.port), o.database, o.user,
                              o.password, 4, 16, 1));
  ASSERT_FALSE(config::LoadYaml("freecard: false\n"));
  ConnectRedis();
  ASSERT_FALSE(models::ClearJournal(6));
  const auto log_dir = std::filesystem::temp_directory_path() /
                       text::Sprintf("store-dissolve-frozen-%d", ::getpid());
  std::filesystem::create_directories(log_dir);
  logs::Init(log_dir.string(), "dissolve", logs::kDebug, true);
  propsim::PropSim sim;
  ASSERT_FALSE(sim.Start());
  propsrv::Conn("127.0.0.1", sim.Port(), 5);

  // Two connections in the pool, so the check after the commit needs no new one.
  {
    auto held = dbx::MysqlDB()->DB->Begin();
    ASSERT_TRUE(held);
    int64_t one = 0;
    ASSERT_FALSE(dbx::MysqlDB()->QueryRow("SELECT 1").Scan(&one));
    (void)held->Rollback();
  }
  // Frozen once the request is at the prop server: the answer, then the commit, meet it.
  sim.SetDelay(std::chrono::milliseconds(300));
  core::Error err;
  std::thread t([&] {
    models::ClubFriends rec;
    err = models::DissClubFriendsTx(rec, 6, 0);
  });
  ASSERT_TRUE(sim.WaitFor([&] { return !sim.Requests().empty(); }, std::chrono::seconds(10)));
  server.Pause();
  t.join();
  server.Resume();
  EXPECT_EQ(err.Text(), "sql: transaction has already been committed or rolled back");
  EXPECT_EQ(models::ReadJournal(6)->state, models::ReturnState::kReturned);
  logs::FlushForTest();
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(log_dir)) {
    log += testsupport::ReadFile(f.path());
  }
  EXPECT_THAT(log, HasSubstr("DissClubFriendsTx: commit outcome unknown, club:6 manager:1001 "
                             "cards:30 returned:true"));
  EXPECT_THAT(log, Not(HasSubstr("commit failed after the cards were returned")));

  // Whether the thawed server kept the commit or not, the next attempt returns nothing more.
  int64_t clubs = -1;
  ASSERT_TRUE(testsupport::Await([&] {
    return !dbx::MysqlDB()->QueryRow("SELECT COUNT(*) FROM club_friends WHERE id = 6").Scan(&clubs);
  }));
  models::ClubFriends rec;
  const core::Error again = models::DissClubFriendsTx(rec, 6, 0);
  EXPECT_TRUE(!again || again == models::ErrNoSuchClub) << again.Text();
  EXPECT_FALSE(
      dbx::MysqlDB()->QueryRow("SELECT COUNT(*) FROM club_friends WHERE id = 6").Scan(&clubs));
  EXPECT_EQ(clubs, 0);
  EXPECT_EQ(sim.Requests().size(), 1u);
  EXPECT_EQ(sim.Balance(1001, 258), 30);
  prop::ShutdownClient();
  models::StopLateAnswers();
  dbx::Close();
  logs::Init("", "", logs::kInfo, false);
  std::filesystem::remove_all(log_dir);
}

// The arguments are the club, the manager and the cards. The manager fills both user fields, the
// amount appears as prop_before and prop_value, and prop_after is 0. The Events helper relies on
// this key order.
TEST(OpCardEvent, CompactSortedAndEveryValueAText) {
  EXPECT_EQ(models::OpCardEvent(88, 1001, 30),
            R"({"club_friends_id":"88","game_user_id":"1001","manage_game_user_id":"1001",)"
            R"("prop_after":"0","prop_before":"30","prop_value":"30","type":"6"})");
}

}  // namespace
