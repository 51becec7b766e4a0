// The member exit transactions and their Redis relations against real MariaDB and Redis servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "store/db/dbx.h"
#include "store/models/models.h"
#include "store/redis/redis.h"
#include "support/child.h"
#include "support/database.h"
#include "support/net.h"

namespace {

using models::ClubFriends;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Set = std::set<std::string>;

// 2021-12-31 00:30 in the zone the tests run in (UTC+8): the day before in UTC, so a date
// written from UTC instead of local time shows.
constexpr int64_t kNow = 1640881800;
// Both dates are written out rather than computed from the clock. At kNow, UTC still reads
// 2021-12-30 16:30, so code that formats in UTC would write to the key expected for yesterday.
constexpr const char* kToday = "2021-12-31";
constexpr const char* kYesterday = "2021-12-30";

using ExitFn = core::Error (*)(ClubFriends&, uint32_t, uint32_t, int8_t);
// Both versions share one signature, so a table of cases can hold either and the same checks run
// on both. The club is an out parameter that the exit fills.
constexpr ExitFn kV1 = models::ExitClubFriendsTx;
constexpr ExitFn kV2 = models::ExitClubFriendsTxV2;

// Fixture for the exit tests. The scratch database lasts for the suite, while tables, Redis client
// and clock are set anew before each test. The helpers seed clubs and members and read back what
// an exit left in MariaDB and Redis.
class ExitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // POSIX zone strings count westward, so "CST-8" means eight hours ahead of UTC. tzset makes
    // the C library take up the new value for local time.
    setenv("TZ", "CST-8", 1);
    tzset();
    scratch_ = new testsupport::DbxScratch("store_exit_test", 4, 8);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dbx::MysqlDB(), nullptr);
    // Truncating also resets the row numbering, so the club numbering has to be moved after this
    // loop. The exit log keeps the reset: its rows count from 1 in each test, which
    // GetClubExitLogReadsTheLatestDeparture relies on.
    for (const char* t : {"club_friends", "club_member_friends", "club_friends_exit_log"}) {
      Exec(std::string("TRUNCATE TABLE ") + t);
    }
    // Club numbers of this process's own: the test cases run as processes side by side, and
    // the Redis keys carry the club number.
    Exec(text::Sprintf("ALTER TABLE club_friends AUTO_INCREMENT = %d",
                       1000000 + int64_t{::getpid()} * 100));
    // Because this runs before each test, the client returns to the shared server even after
    // FailedCommitLeavesTheRedisWrites has pointed it at a server of its own. Init returns an
    // error that tests false on success.
    ASSERT_FALSE(redis::Init(testsupport::Env("CLUB_REDIS_ADDR"),
                             testsupport::Env("CLUB_REDIS_PASSWORD"), 0, 4, 5));
    // With the clock fixed, hash fields and scores can be compared with kNow exactly. Expiry times
    // still run down in real time on the Redis server, so the tests check those against a range.
    core::SetClockForTest(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  }
  void TearDown() override { core::SetClockForTest(nullptr); }

  // A failed ASSERT leaves only this function, not the test that called it, so the caller goes on
  // with its next statement.
  static void Exec(const std::string& q) {
    auto r = dbx::MysqlDB()->Exec(q);
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error().Text();
  }
  // Reads one integer. The function returns a value, so it can only use EXPECT: a failed query is
  // recorded and the test goes on. The starting -1 is a number that no COUNT gives.
  template <class... A>
  static int64_t Int(const std::string& q, const A&... args) {
    int64_t v = -1;
    auto err = dbx::MysqlDB()->QueryRow(q, args...).Scan(&v);
    EXPECT_FALSE(err) << q << ": " << err.Text();
    return v;
  }
  // A club with 10 members of whom 5 are counted as invited by the club; its Redis keys cleared.
  static int64_t Club(int kind, uint32_t manager = 1) {
    // The two counters are plain columns and deliberately independent of the member rows: a club
    // seeded with one member still says 10. The kind goes into `union`, quoted because it is a
    // reserved word in SQL: 1 for a team match, 0 for a friends' circle.
    auto [id, err] = dbx::MysqlDB()->Insert(
        "INSERT INTO club_friends (manage_game_user_id, name, `union`, friends_num, inviter_count) "
        "VALUES (?, '牌友之家', ?, 10, 5)",
        manager, kind);
    EXPECT_FALSE(err) << err.Text();
    // Redis is not emptied between runs, and a later process with the same process id would get
    // the same club numbers, so old keys could otherwise pass for results. Deleting an absent key
    // is no error.
    for (const std::string& k : Keys(id)) (void)redis::Client()->Do({"DEL", k});
    return id;
  }
  // Adds only the member row and leaves the club's counters alone. An inviter of 0 means nobody
  // invited the member. The fixed join type 2 and join time reappear in the expected exit log
  // rows, so changing them here breaks those checks.
  static void Member(int64_t club, uint32_t user, int kind, uint32_t inviter = 0, int manage = 0,
                     int inviter_count = 0, int purview = 0) {
    auto r = dbx::MysqlDB()->Exec(
        "INSERT INTO club_member_friends (club_friends_id, game_user_id, `union`, "
        "inviter_game_user_id, is_manage, inviter_count, member_purview, join_type, join_time) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 2, '2021-06-01 08:00:00')",
        club, user, kind, inviter, manage, inviter_count, purview);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  static int64_t Friends(int64_t club) {
    return Int("SELECT friends_num FROM club_friends WHERE id = ?", club);
  }
  static int64_t ClubInvited(int64_t club) {
    return Int("SELECT inviter_count FROM club_friends WHERE id = ?", club);
  }
  // A placeholder cannot stand for a column name, so the name is joined into the statement. The
  // callers pass literals.
  static int64_t MemberColumn(const std::string& column, int64_t club, uint32_t user) {
    return Int("SELECT `" + column +
                   "` FROM club_member_friends WHERE club_friends_id = ? AND game_user_id = ?",
               club, user);
  }
  static int64_t Members(int64_t club) {
    return Int("SELECT COUNT(*) FROM club_member_friends WHERE club_friends_id = ?", club);
  }
  // Counts the whole table without a club filter, so it depends on the truncation in SetUp.
  static int64_t ExitRows() { return Int("SELECT COUNT(*) FROM club_friends_exit_log"); }

  // The order matters: the five accessors below pick their key by position, so a new key belongs
  // at the end. Club clears this list, and several tests walk it to show that nothing was written.
  static std::vector<std::string> Keys(int64_t club) {
    return {text::Sprintf("relation_%d_%s", club, kToday),
            text::Sprintf("relation_%d_%s", club, kYesterday),
            text::Sprintf("relation_%d_need", club), text::Sprintf("relation_inviter_%d", club),
            text::Sprintf("exitManage_clubid_%d", club)};
  }
  static std::string TodayKey(int64_t club) { return Keys(club)[0]; }
  static std::string YesterdayKey(int64_t club) { return Keys(club)[1]; }
  static std::string NeedKey(int64_t club) { return Keys(club)[2]; }
  static std::string InviterKey(int64_t club) { return Keys(club)[3]; }
  static std::string ManageKey(int64_t club) { return Keys(club)[4]; }

  // The strings of a Redis reply that is a list (SMEMBERS, HGETALL, ZRANGE ... WITHSCORES).
  static std::vector<std::string> List(std::initializer_list<std::string_view> cmd) {
    // A failed command is recorded as a test failure and gives an empty list, so the caller never
    // touches a missing reply.
    auto r = redis::Client()->Do(cmd);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : r->elements) out.push_back(e.str);
    }
    return out;
  }
  // Shares its name with the row counter above: a club number counts members in the database, a
  // string reads a Redis set. SMEMBERS promises no order, hence the conversion to a sorted set.
  static Set Members(const std::string& key) {
    auto l = List({"SMEMBERS", key});
    return Set(l.begin(), l.end());
  }
  // Redis itself answers -2 for a missing key and -1 for a key without expiry, so -3 keeps a
  // failed command apart from both.
  static int64_t Ttl(const std::string& key) {
    auto r = redis::Client()->Do({"TTL", key});
    return r ? r->integer : -3;
  }
  // Redis answers 0 or 1 here. The -1 for a failed command matches neither, so a check for absence
  // cannot pass because Redis did not answer.
  static int64_t Exists(const std::string& key) {
    auto r = redis::Client()->Do({"EXISTS", key});
    return r ? r->integer : -1;
  }

  static testsupport::DbxScratch* scratch_;
};
testsupport::DbxScratch* ExitTest::scratch_ = nullptr;

TEST_F(ExitTest, RefusalsChangeNothing) {
  // Member 20 belongs only to the team match and member 21 only to the circle, which lets the
  // cases fail either on the club or on the membership.
  const int64_t team = Club(1);
  Member(team, 20, 1);
  const int64_t circle = Club(0);
  Member(circle, 21, 0);
  struct Case {
    ExitFn exit;
    int64_t club;
    uint32_t user;
    int8_t kind;
    std::string want;
  } cases[] = {
      {kV1, team, 20, 0, "亲友圈ID错误"},  // a team match asked for as a friends' circle
      {kV2, team, 20, 0, "亲友圈ID错误"},
      {kV1, 999, 20, 1, "亲友圈ID错误"},             // no such club
      {kV1, circle, 20, 0, "您已不存在该亲友圈！"},  // a member of another club only
      {kV2, circle, 20, 0, "您已不存在该亲友圈！"},
  };
  // Club 999 cannot exist, since numbering starts above 1000000. Asking for the circle as kind 0
  // passes the club check, so user 20 is refused at the member check and gets the other message.
  for (const auto& c : cases) {
    ClubFriends club;
    auto err = c.exit(club, c.user, static_cast<uint32_t>(c.club), c.kind);
    EXPECT_EQ(err.Text(), c.want) << c.club << " " << c.user;
  }
  EXPECT_EQ(Members(team), 1);
  EXPECT_EQ(Members(circle), 1);
  EXPECT_EQ(Friends(team), 10);
  EXPECT_EQ(Friends(circle), 10);
  EXPECT_EQ(ExitRows(), 0);
  EXPECT_EQ(Exists(TodayKey(team)), 0);
}

// Who falls by one: the club's members, the club's invited count and the inviter's own count,
// by version, kind and the departing member's inviter and role.
TEST_F(ExitTest, CountersFallByVersionKindAndMember) {
  struct Case {
    const char* name;
    ExitFn exit;
    int8_t kind;
    uint32_t inviter;
    int manage;
    // Both deltas are added to seeded values, 5 for the club and 3 for member 7. In "v1 invited"
    // the club stays at 5 and member 7 falls to 2; in "v2 invited" the club falls to 4 and member
    // 7 stays at 3.
    int club_invited_delta;
    int inviter_delta;
  } cases[] = {
      {"v1 invited", kV1, 0, 7, 0, 0, -1},
      {"v1 not invited", kV1, 0, 0, 0, -1, 0},
      {"v1 manager", kV1, 0, 0, 1, 0, 0},
      {"v1 team match invited", kV1, 1, 7, 0, 0, -1},
      {"v2 invited", kV2, 0, 7, 0, -1, 0},  // friends' circle: the inviter plays no part
      {"v2 manager", kV2, 0, 0, 1, 0, 0},
      {"v2 team match invited", kV2, 1, 7, 0, 0, -1},
      {"v2 team match not invited", kV2, 1, 0, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new club for each case keeps counters, log rows and Redis keys of the earlier cases out of
    // the checks.
    const int64_t id = Club(c.kind, 1);
    // Member 7 is present even in cases where it invited nobody, so that a count lowered by
    // mistake would show.
    Member(id, 7, c.kind, 0, 0, 3);
    Member(id, 20, c.kind, c.inviter, c.manage);
    ClubFriends club;
    auto err = c.exit(club, 20, static_cast<uint32_t>(id), c.kind);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(club.ID, id);
    EXPECT_EQ(club.Managegameuserid, 1u);
    EXPECT_EQ(club.Name, "牌友之家");

    EXPECT_EQ(Friends(id), 9);
    EXPECT_EQ(ClubInvited(id), 5 + c.club_invited_delta);
    EXPECT_EQ(MemberColumn("inviter_count", id, 7), 3 + c.inviter_delta);
    EXPECT_EQ(Members(id), 1);

    std::vector<models::ClubExitLog> rows;
    ASSERT_FALSE(dbx::MysqlDB()->Query2(
        "SELECT * FROM club_friends_exit_log WHERE club_friends_id = ?", &rows, id));
    ASSERT_EQ(rows.size(), 1u);
    // The member leaves of its own accord, so the operator in the log row is the member itself.
    EXPECT_EQ(rows[0].Gameuserid, 20);
    EXPECT_EQ(rows[0].Reason, 1);
    EXPECT_EQ(rows[0].Jointime, "2021-06-01 08:00:00");
    EXPECT_EQ(rows[0].Jointype, 2);
    EXPECT_EQ(rows[0].Invitergameuserid, c.inviter);
    EXPECT_EQ(rows[0].Operategameuserid, 20);

    // A team match records the member and its inviter; a friends' circle writes nothing.
    if (c.kind == 1) {
      EXPECT_EQ(Members(TodayKey(id)), Set{"20"});
      EXPECT_EQ(Members(NeedKey(id)), Set{"20"});
      // The hash has one field per departure time, holding a JSON object from member to inviter. A
      // member without an inviter is still recorded, as {"20":0}.
      EXPECT_THAT(List({"HGETALL", InviterKey(id)}),
                  ElementsAre(std::to_string(kNow), text::Sprintf(R"({"20":%d})", c.inviter)));
      // 172800 seconds are two days. The lower bound leaves room for the seconds that pass between
      // the write and the check.
      for (const auto& key : {TodayKey(id), NeedKey(id), InviterKey(id)}) {
        EXPECT_GT(Ttl(key), 172700) << key;
        EXPECT_LE(Ttl(key), 172800) << key;
      }
    } else {
      for (const auto& key : Keys(id)) EXPECT_EQ(Exists(key), 0) << key;
    }
    // This key records managers who leave a team match, and no case in the table combines the two.
    EXPECT_EQ(Exists(ManageKey(id)), 0);
  }
}

TEST_F(ExitTest, DepartingManagerOfATeamMatchHandsItsInviteesToTheClub) {
  const int64_t id = Club(1, 5);
  // Member 5 is a manager with an invitation count of 2, matching members 11 and 12. Member 13
  // names a different inviter and serves as the control that must stay as it is.
  Member(id, 5, 1, 0, 1, 2);
  Member(id, 11, 1, 5);
  Member(id, 12, 1, 5);
  Member(id, 13, 1, 7);
  // Yesterday's departures join today's in the "need" set.
  ASSERT_TRUE(redis::Client()->Do({"SADD", YesterdayKey(id), "99"}).has_value());

  ClubFriends club;
  auto err = models::ExitClubFriendsTxV2(club, 5, static_cast<uint32_t>(id), 1);
  ASSERT_FALSE(err) << err.Text();

  // The invitees lose their inviter, and the former one is kept in old_inviter_game_user_id.
  for (uint32_t invitee : {11u, 12u}) {
    EXPECT_EQ(MemberColumn("inviter_game_user_id", id, invitee), 0);
    EXPECT_EQ(MemberColumn("old_inviter_game_user_id", id, invitee), 5);
  }
  EXPECT_EQ(MemberColumn("inviter_game_user_id", id, 13), 7);
  EXPECT_EQ(MemberColumn("old_inviter_game_user_id", id, 13), 0);
  // The club takes over the manager's invitations: 5 + 2 = 7. The departing manager itself has no
  // inviter, yet takes nothing off this count.
  EXPECT_EQ(ClubInvited(id), 7);
  EXPECT_EQ(Friends(id), 9);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM club_friends_exit_log WHERE game_user_id = 5"), 1);

  // The invitees are recorded along with the manager although they stay in the club. Member 99
  // appears only in the "need" set, as it was seeded under yesterday's key.
  EXPECT_EQ(Members(TodayKey(id)), (Set{"11", "12", "5"}));
  EXPECT_EQ(Members(NeedKey(id)), (Set{"11", "12", "5", "99"}));
  // The manager is entered as its own inviter. The comparison is on the exact string, so the order
  // of the JSON keys counts too: they sort as text, with "12" before "5".
  EXPECT_THAT(List({"HGETALL", InviterKey(id)}),
              ElementsAre(std::to_string(kNow), R"({"11":5,"12":5,"5":5})"));
  EXPECT_THAT(List({"ZRANGE", ManageKey(id), "0", "-1", "WITHSCORES"}),
              ElementsAre("5", std::to_string(kNow)));
  EXPECT_GT(Ttl(ManageKey(id)), 604700);
}

TEST_F(ExitTest, SaveInviterRelationWithNoMembersWritesNothing) {
  const int64_t id = Club(1);
  // The empty member list decides, even though the inviter map has an entry.
  models::SaveInviterRelation(id, {{20, 7}}, {});
  for (const auto& key : Keys(id)) EXPECT_EQ(Exists(key), 0) << key;
}

TEST_F(ExitTest, ExitManageRelationDropsDeparturesSevenDaysOldOrOlder) {
  const int64_t id = Club(1);
  const std::string key = ManageKey(id);
  // 604800 seconds are exactly seven days. Member 1 sits on the limit and is dropped, while member
  // 2, one second younger, stays.
  for (auto [member, age] : {std::pair{"1", 604800}, {"2", 604799}, {"3", 10}}) {
    // The score is the departure time, so a greater age gives a lower score.
    ASSERT_TRUE(redis::Client()->Do({"ZADD", key, std::to_string(kNow - age), member}).has_value());
  }
  auto r = models::ExitManageRelation(id, 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // ZRANGE lists by rising score, so the oldest remaining departure comes first and member 5,
  // added at kNow, comes last.
  EXPECT_THAT(List({"ZRANGE", key, "0", "-1"}), ElementsAre("2", "3", "5"));
  EXPECT_GT(Ttl(key), 604700);
  EXPECT_LE(Ttl(key), 604800);
}

// A statement that fails inside the exit rolls all of it back; an insert that gets no row id
// counts as a failure.
TEST_F(ExitTest, FailedDepartureInsertRollsTheExitBack) {
  // Each case changes the exit log table with one statement and restores it with the other. The
  // returned error and the logged one are separate fields because they differ when no row id comes
  // back: the insert itself succeeds, so the log says <nil> while the exit returns kNoExitRow.
  struct Case {
    const char* name;
    std::string breaks, mends;
    std::string want_error, want_log;
  } cases[] = {
      {"insert fails", "ALTER TABLE club_friends_exit_log RENAME TO gone",
       "ALTER TABLE gone RENAME TO club_friends_exit_log", "Error 1146",
       text::Sprintf("Error 1146 (42S02): Table '%s.club_friends_exit_log' doesn't exist",
                     scratch_->name())},
      {"no row id", "ALTER TABLE club_friends_exit_log MODIFY id BIGINT NOT NULL DEFAULT 0",
       "ALTER TABLE club_friends_exit_log MODIFY id BIGINT NOT NULL AUTO_INCREMENT",
       models::kNoExitRow.Text(), "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (ExitFn exit : {kV1, kV2}) {
      const int64_t id = Club(1);
      Member(id, 7, 1, 0, 0, 3);
      Member(id, 20, 1, 7);
      // The table is changed only after the rows are seeded, so the exit gets through its earlier
      // statements and there is something to roll back.
      Exec(c.breaks);
      testing::internal::CaptureStdout();
      ClubFriends club;
      auto err = exit(club, 20, static_cast<uint32_t>(id), 1);
      const std::string out = testing::internal::GetCapturedStdout();
      // Restoring comes before the checks, because ExitRows reads this table under its usual name
      // and the next pass needs it intact.
      Exec(c.mends);
      EXPECT_THAT(err.Text(), HasSubstr(c.want_error));
      EXPECT_THAT(out, HasSubstr(text::Sprintf(
                           "ExitClubFriendsTx: INSERT INTO club_friends_exit_log(`game_user_id`,"
                           "`club_friends_id`,`reason`,`join_time`,`join_type`,"
                           "`inviter_game_user_id`,`operate_game_user_id`) VALUES "
                           "(?,?,?,?,?,?,?) ce:&{ID:0 Gameuserid:20 Clubfriendsid:%d Reason:1 "
                           "Createat: Jointime:2021-06-01 08:00:00 Jointype:2 "
                           "Invitergameuserid:7 Operategameuserid:20}  err:%s \n",
                           id, c.want_log)));
      EXPECT_EQ(Members(id), 2);
      EXPECT_EQ(Friends(id), 10);
      EXPECT_EQ(ClubInvited(id), 5);
      EXPECT_EQ(MemberColumn("inviter_count", id, 7), 3);
      EXPECT_EQ(ExitRows(), 0);
      // Nothing reached Redis either: the relations come after the insert.
      EXPECT_EQ(Exists(TodayKey(id)), 0);
    }
  }
}

// Every other statement of the exits that fails logs its own line, with the statement's exact
// text, and rolls the whole exit back. The reads fail on a column renamed away, the writes on a
// trigger that refuses them.
TEST_F(ExitTest, FailedStatementsLogTheirLinesAndRollTheExitBack) {
  // 1644 is the server's error number for a condition raised by SIGNAL, and 45000 is the state
  // reserved for user-defined errors.
  constexpr const char* kBoom = "Error 1644 (45000): boom";
  // A row trigger fires only when the statement touches a row, so the seeded members must give
  // each refused statement something to change. The triggers share one name, so a single DROP
  // undoes any of them, and only one can exist at a time.
  auto trigger = [](const char* when, const char* table) {
    return text::Sprintf(
        "CREATE TRIGGER refuse BEFORE %s ON %s FOR EACH ROW SIGNAL SQLSTATE '45000' SET "
        "MESSAGE_TEXT = 'boom'",
        when, table);
  };
  const std::string kDrop = "DROP TRIGGER refuse";
  struct Case {
    const char* name;
    ExitFn exit;
    int8_t kind;
    uint32_t inviter;
    int manage;
    std::string breaks, mends;
    std::string log;           // %d: the club; the whole line up to the error's text
    std::string error, after;  // the error's text, then the rest of the line
  } cases[] = {
      {"club read", kV1, 1, 0, 0, "ALTER TABLE club_friends RENAME COLUMN name TO gone",
       "ALTER TABLE club_friends RENAME COLUMN gone TO name",
       "ExitClubFriendsTx: select  `id`, `manage_game_user_id`, `name` from club_friends WHERE "
       "id = ?  and `union` = ?  club:%d  err:",
       "Error 1054 (42S22): Unknown column 'name'", " \n"},
      {"member read v1", kV1, 1, 0, 0,
       "ALTER TABLE club_member_friends RENAME COLUMN join_type TO gone",
       "ALTER TABLE club_member_friends RENAME COLUMN gone TO join_type",
       "ExitClubFriendsTx querySQL SELECT `inviter_game_user_id`, `join_type`, `join_time`, "
       "`game_user_id`, `is_manage` FROM club_member_friends where `club_friends_id` = ? and "
       "`game_user_id` = ? and `union` = ? err:",
       "Error 1054 (42S22): Unknown column 'join_type'", " userid:20 clubid:%d\n"},
      {"member read v2", kV2, 1, 0, 0,
       "ALTER TABLE club_member_friends RENAME COLUMN inviter_count TO gone",
       "ALTER TABLE club_member_friends RENAME COLUMN gone TO inviter_count",
       "ExitClubFriendsTx querySQL SELECT `inviter_game_user_id`, `join_type`, `join_time`, "
       "`game_user_id`, `is_manage`, `inviter_count` FROM club_member_friends where "
       "`club_friends_id` = ? and `game_user_id` = ? and `union` = ? err:",
       "Error 1054 (42S22): Unknown column 'inviter_count'", " userid:20 clubid:%d\n"},
      {"delete", kV2, 0, 0, 0, trigger("DELETE", "club_member_friends"), kDrop,
       "ExitClubFriendsTx: DELETE from club_member_friends where `club_friends_id` = ? and "
       "`game_user_id` = ? and `union` = ? club:%d user:20 err:",
       kBoom, " \n"},
      {"long form", kV1, 0, 0, 0, trigger("UPDATE", "club_friends"), kDrop,
       "ExitClubFriendsTx: UPDATE club_friends SET `inviter_count` = `inviter_count` - 1, "
       "`friends_num` = `friends_num` - 1 WHERE `id` = ?  club:%d err:",
       kBoom, " \n"},
      {"short form", kV2, 0, 0, 1, trigger("UPDATE", "club_friends"), kDrop,
       "ExitClubFriendsTx: UPDATE club_friends SET  `friends_num` = `friends_num` - 1 WHERE "
       "`id` = ?  club:%d err:",
       kBoom, " \n"},
      {"inviter", kV1, 1, 7, 0, trigger("UPDATE", "club_member_friends"), kDrop,
       "ExitClubFriendsTx: UPDATE club_member_friends SET `inviter_count` = `inviter_count` - 1 "
       "WHERE `game_user_id` = ? and `club_friends_id` = ? club:%d err:",
       kBoom, " \n"},
      {"clearing the invitees' inviter", kV2, 1, 0, 1, trigger("UPDATE", "club_member_friends"),
       kDrop,
       "ExitClubFriendsTx: UPDATE club_member_friends SET inviter_game_user_id = 0, "
       "old_inviter_game_user_id = ? WHERE club_friends_id = ? and inviter_game_user_id = ? "
       "club:%d UserID:20 err:",
       kBoom, " \n"},
      {"moving the invitations", kV2, 1, 0, 1, trigger("UPDATE", "club_friends"), kDrop,
       "ExitClubFriendsTx: UPDATE club_friends SET `inviter_count` = inviter_count + ?, "
       "`friends_num` = `friends_num` - ? WHERE `id` = ?  club:%d invCount:2 err:",
       kBoom, " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = Club(c.kind);
    // Member 7 is the inviter whose count may fall, and member 11 is the invitee of 20 that a
    // departing manager hands over. A manager gets an invitation count of 2 although only one row
    // names it, so invCount:2 in the log comes from the column, not from counting rows.
    Member(id, 7, c.kind, 0, 0, 3);
    Member(id, 20, c.kind, c.inviter, c.manage, c.manage ? 2 : 0);
    Member(id, 11, c.kind, 20);
    // This has to follow the seeding, since Club and Member write to some of the columns renamed
    // away here.
    Exec(c.breaks);
    testing::internal::CaptureStdout();
    ClubFriends club;
    auto err = c.exit(club, 20, static_cast<uint32_t>(id), c.kind);
    const std::string out = testing::internal::GetCapturedStdout();
    // Mending comes before the first ASSERT below, which would otherwise leave the test with the
    // suite's shared schema still broken.
    Exec(c.mends);

    EXPECT_THAT(err.Text(), HasSubstr(c.error));
    // The club number where the text has a place for it.
    auto fill = [&](const std::string& f) {
      return f.find("%d") == std::string::npos ? f : text::Sprintf(f, id);
    };
    const std::string head = fill(c.log);
    const auto at = out.find(head);
    ASSERT_NE(at, std::string::npos) << out;
    // Cuts out one line including its newline, so that other output cannot satisfy the checks. The
    // head and the tail are matched separately because the server's message may run on after the
    // part given in the case.
    const std::string line = out.substr(at, out.find('\n', at) + 1 - at);
    EXPECT_THAT(line, HasSubstr(head + c.error));
    const std::string tail = fill(c.after);
    EXPECT_THAT(line, ::testing::EndsWith(tail)) << line;

    EXPECT_EQ(Members(id), 3);
    EXPECT_EQ(Friends(id), 10);
    EXPECT_EQ(ClubInvited(id), 5);
    EXPECT_EQ(MemberColumn("inviter_count", id, 7), 3);
    EXPECT_EQ(MemberColumn("inviter_game_user_id", id, 11), 20);
    EXPECT_EQ(ExitRows(), 0);
    for (const auto& key : Keys(id)) EXPECT_EQ(Exists(key), 0) << key;
  }
}

// The relations are written before the commit: when the commit then fails, the database keeps
// the member while Redis keeps the relations.
TEST_F(ExitTest, FailedCommitLeavesTheRedisWrites) {
  // A Redis server of the test's own, stopped while the exit writes to it, so the exit's
  // connection to the database can be killed between its last statement and its commit.
  const uint16_t port = testsupport::FreePort();
  testsupport::Child server({.argv = {"redis-server", "--port", std::to_string(port), "--bind",
                                      "127.0.0.1", "--save", "", "--appendonly", "no"}});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string addr = text::Sprintf("127.0.0.1:%d", port);
  // The child needs a moment before it accepts connections, so Init is repeated until it succeeds.
  // From here on the helpers, too, talk to this server.
  ASSERT_TRUE(testsupport::Await([&] { return !redis::Init(addr, "", 0, 2, 30); }));

  const int64_t id = Club(1);
  Member(id, 20, 1);
  // The stop must come after Club, which itself sends DEL commands. A stopped process keeps its
  // sockets open but does not answer, so the exit waits instead of failing at once.
  server.Signal(SIGSTOP);
  // Written by the thread and read only after the join, which orders the two accesses.
  core::Error err;
  std::thread exit([&] {
    ClubFriends club;
    err = models::ExitClubFriendsTx(club, 20, static_cast<uint32_t>(id), 1);
  });
  // Waits until the member's deletion, the club's counters and the departure row are in (three
  // undo entries of a transaction on a connection to this test's database): the exit then waits
  // for Redis.
  int64_t conn = 0;
  const bool found = testsupport::Await(
      [&] {
        std::string type, name, status;
        // A failed read only means another attempt by Await.
        if (dbx::MysqlDB()->QueryRow("SHOW ENGINE INNODB STATUS").Scan(&type, &name, &status)) {
          return false;
        }
        // Group 1 is the number of undo entries and group 2 the connection's id. The status covers
        // the whole server, including test processes running alongside, so the database name is
        // checked as well.
        static const std::regex kTrx("undo log entries ([0-9]+)\nMariaDB thread id ([0-9]+)");
        for (std::sregex_iterator it(status.begin(), status.end(), kTrx), end; it != end; ++it) {
          // Set for each transaction looked at, so the value means something only when the search
          // returns true.
          conn = std::stoll((*it)[2]);
          if (std::stoll((*it)[1]) >= 3 &&
              Int("SELECT COUNT(*) FROM information_schema.processlist WHERE ID = ? AND DB = ?",
                  conn, scratch_->name()) == 1) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(10));
  // The connection must die while Redis is still stopped; once Redis answers, the exit could reach
  // its commit first.
  if (found) Exec(text::Sprintf("KILL CONNECTION %d", conn));
  // Redis is resumed and the thread joined even if no transaction was found. The ASSERT on found
  // has to wait until then, because destroying a thread that is still joinable ends the process.
  server.Signal(SIGCONT);
  exit.join();
  ASSERT_TRUE(found);

  EXPECT_EQ(err.Text(), "sql: transaction has already been committed or rolled back");
  // The database is back to its seeded state, while the Redis checks below find the member
  // recorded as departed.
  EXPECT_EQ(Members(id), 1);
  EXPECT_EQ(Friends(id), 10);
  EXPECT_EQ(ExitRows(), 0);
  EXPECT_EQ(Members(TodayKey(id)), Set{"20"});
  EXPECT_THAT(List({"HGETALL", InviterKey(id)}), ElementsAre(std::to_string(kNow), R"({"20":0})"));
}

TEST_F(ExitTest, MemberListsAndTheirFailures) {
  const int64_t id = Club(1);
  Member(id, 5, 1, 0, 1, 2, 1);
  Member(id, 6, 1, 0, 1, 0, 2);
  Member(id, 7, 1, 0, 1, 0, 2);
  Member(id, 12, 1, 5);
  Member(id, 11, 1, 5);
  Member(id, 13, 1, 6);
  const auto club = static_cast<uint32_t>(id);
  // The second argument is a user to leave out and the third a purview to match, where 0 means
  // any. Of managers 5, 6 and 7, leaving out 6 gives 5 and 7; purview 2 alone gives 6 and 7.
  EXPECT_THAT(models::GetManageIDByMember(club, 6, 0), ElementsAre(5u, 7u));
  EXPECT_THAT(models::GetManageIDByMember(club, 0, 2), ElementsAre(6u, 7u));
  EXPECT_THAT(models::GetManageIDByMember(club, 7, 2), ElementsAre(6u));
  EXPECT_THAT(models::GetManageIDByMember(club + 1, 0, 0), ElementsAre());

  auto [inviters, members] = models::GetGameUserIDByMangeID(id, 5);
  // The map goes from invitee to inviter, and the list holds the same invitees. Member 13 is
  // absent because 6 invited it.
  EXPECT_EQ(inviters, (std::map<int64_t, int64_t>{{11, 5}, {12, 5}}));
  EXPECT_THAT(members, UnorderedElementsAre(12, 11));

  Exec("ALTER TABLE club_member_friends RENAME TO gone");
  testing::internal::CaptureStdout();
  auto managers = models::GetManageIDByMember(club, 0, 3);
  auto invitees = models::GetGameUserIDByMangeID(id, 5);
  const std::string out = testing::internal::GetCapturedStdout();
  Exec("ALTER TABLE gone RENAME TO club_member_friends");
  // A failed query gives the same empty result as no match, so only the logged line tells the two
  // apart.
  EXPECT_TRUE(managers.empty());
  EXPECT_TRUE(invitees.first.empty());
  EXPECT_TRUE(invitees.second.empty());
  EXPECT_THAT(out, HasSubstr("GetManageIDByMember querySQL SELECT `game_user_id` FROM "
                             "club_member_friends where `club_friends_id` = ? and `is_manage` = 1 "
                             "and member_purview = 3 err:Error 1146"));
  EXPECT_THAT(out, HasSubstr(text::Sprintf(" clubid:%d\n", id)));
  EXPECT_THAT(out, HasSubstr("GetGameUserIDByMangeID querySQL SELECT `game_user_id` FROM "
                             "club_member_friends where `club_friends_id` = ?  and "
                             "`inviter_game_user_id` = ?  err:Error 1146"));
  EXPECT_THAT(out, HasSubstr(text::Sprintf(" clubid:%d userid:5\n", id)));
}

TEST_F(ExitTest, GetClubExitLogReadsTheLatestDeparture) {
  const int64_t id = Club(0);
  // The member joins and leaves twice, which leaves log rows 1 and 2 for the same club and user.
  for (int i = 0; i < 2; ++i) {
    Member(id, 20, 0);
    ClubFriends club;
    ASSERT_FALSE(models::ExitClubFriendsTx(club, 20, static_cast<uint32_t>(id), 0));
  }
  // Only the second row is altered. The first still has reason 1 and operator 20, so reading 3 and
  // 8 back proves that the later row was chosen.
  Exec("UPDATE club_friends_exit_log SET reason = 3, operate_game_user_id = 8 WHERE id = 2");
  models::ClubExitLog log;
  log.Gameuserid = 20;
  log.Clubfriendsid = id;
  ASSERT_FALSE(models::GetClubExitLog(log));
  EXPECT_EQ(log.ID, 2);
  EXPECT_EQ(log.Reason, 3);
  EXPECT_EQ(log.Operategameuserid, 8);

  // Finding no departure is not an error, and the caller's struct keeps its values: Reason stays
  // 9. An ID of 0 is how a caller can tell that nothing was found.
  models::ClubExitLog none;
  none.Gameuserid = 21;
  none.Clubfriendsid = id;
  none.Reason = 9;
  ASSERT_FALSE(models::GetClubExitLog(none));
  EXPECT_EQ(none.ID, 0);
  EXPECT_EQ(none.Reason, 9);
}

}  // namespace
