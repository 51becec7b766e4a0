// The club dissolution transaction against a real MariaDB server (a scratch database of its own)
// and the prop server simulator. Needs the servers of scripts/stack.sh; fails without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "core/logs.h"
#include "core/text.h"
#include "sim/kafka/sim.h"
#include "sim/prop/prop_sim.h"
#include "store/db/dbx.h"
#include "store/models/models.h"
#include "support/database.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Entries = std::vector<std::pair<int32_t, int64_t>>;

constexpr uint32_t kManager = 1001;

class DissolveTxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testsupport::DbxScratch("store_dissolve_test", 4, 16);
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

  void SetUp() override {
    FreeCard(false);
    sim_->ClearRecord();
  }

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
    const std::string mark = text::Sprintf(R"({"club_friends_id":"%d",)", club);
    for (const kafkasim::Message& m : *messages) {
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
    auto r = db_->pool()->Exec(
        "INSERT INTO club_friends (id, manage_game_user_id, name, card_number, freeze_card, "
        "`union`) VALUES (NULLIF(?, 0), ?, 'c', ?, ?, ?)",
        id, kManager, cards, freeze, kind);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    const int64_t club = r.has_value() ? r->last_insert_id : 0;
    for (uint32_t member : {kManager, 2002u}) {
      Exec(
          text::Sprintf("INSERT INTO club_member_friends (club_friends_id, game_user_id) VALUES "
                        "(%d, %d)",
                        club, member));
    }
    Exec(text::Sprintf("INSERT INTO t_group_tags (FriendID) VALUES (%d), (%d)", club, club));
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
  // Dissolved already.
  EXPECT_EQ(Dissolve(club, 0).Text(), "亲友圈ID错误");
  EXPECT_EQ(PropCalls().size(), 1u);
  EXPECT_EQ(Events(88).size(), 1u);
}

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
  EXPECT_THAT(PropCalls(), IsEmpty());

  // The record holds the locked row's values after a refusal too.
  models::ClubFriends rec;
  EXPECT_TRUE(Dissolve(frozen, 0, &rec));
  EXPECT_EQ(rec.ID, frozen);
  EXPECT_EQ(rec.Freezecard, 5);
  EXPECT_EQ(rec.Cardnumber, 30);
}

TEST_F(DissolveTxTest, FrozenCardsWithoutPendingGamesDoNotStopIt) {
  const int64_t club = Club(1, 12, 5);
  // Another club's pending game is not this club's.
  Club(1, 1, 5, /*pre_authorised=*/true);
  ASSERT_FALSE(Dissolve(club, 1));
  EXPECT_EQ(Rows(club), "0/0/0/1/0");
  EXPECT_THAT(PropCalls(), ElementsAre(Entries{{258, 12}}));
}

TEST_F(DissolveTxTest, FreeCardsSkipTheCountAndTheReturn) {
  const int64_t club = Club(0, 30, 5, /*pre_authorised=*/true);
  FreeCard(true);
  // No count is made: it could not be, with its table away.
  Exec("RENAME TABLE pre_authorization_game TO pre_authorization_game_away");
  core::Error err = Dissolve(club, 0);
  Exec("RENAME TABLE pre_authorization_game_away TO pre_authorization_game");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Rows(club), "0/0/0/1/1");
  EXPECT_THAT(PropCalls(), IsEmpty());
  EXPECT_THAT(Events(club), IsEmpty());
}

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

  // No answer within the request time-out: refused, and the row lock is let go with the
  // transaction, so the next dissolution goes through.
  sim_->SetSilent(true);
  EXPECT_EQ(Dissolve(club, 0).Text(), "退卡失败请稍后重试");
  sim_->SetSilent(false);
  EXPECT_EQ(Rows(club), "1/2/2/1/0");
  EXPECT_THAT(Events(club), IsEmpty());
  EXPECT_FALSE(Dissolve(club, 0));
  EXPECT_EQ(Rows(club), "0/0/0/1/0");
  EXPECT_EQ(Events(club).size(), 1u);
}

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
    Exec(text::Sprintf("RENAME TABLE away TO %s", c.table));
    // The database's own text.
    EXPECT_THAT(err.Text(), HasSubstr("doesn't exist"));
    EXPECT_EQ(Rows(club), "1/2/2/1/0");
    EXPECT_THAT(LogText(), HasSubstr(text::Sprintf(c.line, club) + err.Text() + " \n"));
  }
  EXPECT_THAT(PropCalls(), IsEmpty());
}

TEST_F(DissolveTxTest, ConcurrentDissolutionsOfOneClub) {
  const int64_t club = Club(0, 30, 0);
  // The first holds the row lock across a slow prop call while the second waits for it.
  sim_->SetDelay(std::chrono::milliseconds(300));
  std::string texts[2];
  std::thread a([&] { texts[0] = Dissolve(club, 0).Text(); });
  std::thread b([&] { texts[1] = Dissolve(club, 0).Text(); });
  a.join();
  b.join();
  sim_->SetDelay(std::chrono::milliseconds(0));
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
  EXPECT_EQ(sim.Balance(1001, 258), 60);  // returned twice: the first commit's loss
  prop::ShutdownClient();
  dbx::Close();
}

TEST(OpCardEvent, CompactSortedAndEveryValueAText) {
  EXPECT_EQ(models::OpCardEvent(88, 1001, 30),
            R"({"club_friends_id":"88","game_user_id":"1001","manage_game_user_id":"1001",)"
            R"("prop_after":"0","prop_before":"30","prop_value":"30","type":"6"})");
}

}  // namespace
