// The club records and their operations against a real MariaDB server.
#include "store/models/models.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "store/db/dbx.h"
#include "support/database.h"

namespace {

using models::ClubFriends;

// The tests share one scratch database, made once for the suite and reached through the
// process-wide dbx::MysqlDB(). SetUp empties the tables and restores brand 1 before each test, so
// a test may leave rows or another brand behind. The helpers use plain SQL, so the effect of a
// models function is checked without relying on another one.
class ModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testsupport::DbxScratch("store_models_test", 4, 8);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // database.
    ASSERT_NE(dbx::MysqlDB(), nullptr);
    for (const char* t :
         {"club_friends", "club_member_friends", "club_pretty_number_conf", "op_closure_log"}) {
      // TRUNCATE also restarts AUTO_INCREMENT at 1, which DELETE would not do; that undoes a
      // counter raised by an earlier test.
      Exec(std::string("TRUNCATE TABLE ") + t);
    }
    Brand(1);
  }

  // ASSERT_TRUE returns from this helper only, so the calling test carries on after a failed
  // statement, though it is marked as failed.
  static void Exec(const std::string& q) {
    auto r = dbx::MysqlDB()->Exec(q);
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error().Text();
  }
  static void Brand(int id) {
    ASSERT_FALSE(config::LoadYaml("brand:\n  id: " + std::to_string(id) + "\n"));
  }
  // Inserts a club row directly; its number.
  static int64_t Club(uint32_t manager, int kind, int closed = 0, const std::string& region = "1") {
    // `union` needs its backquotes because UNION is a reserved word in SQL. Columns not listed,
    // such as ban_status and club_cate, take the table's defaults.
    auto [id, err] = dbx::MysqlDB()->Insert(
        "INSERT INTO club_friends (manage_game_user_id, name, `union`, is_closure, region) VALUES "
        "(?, 'c', ?, ?, ?)",
        manager, kind, closed, region);
    EXPECT_FALSE(err) << err.Text();
    return id;
  }
  // The column name is joined into the statement because a placeholder can stand for a value but
  // not for an identifier. The result starts at -1 since 0 is a value the tests expect.
  static int64_t Column(const std::string& column, int64_t club) {
    int64_t v = -1;
    auto err = dbx::MysqlDB()
                   ->QueryRow("SELECT `" + column + "` FROM club_friends WHERE id = ?", club)
                   .Scan(&v);
    EXPECT_FALSE(err) << err.Text();
    return v;
  }
  // COUNT(*) yields one row even when no club matches, so a missing club reads as 0 and not as an
  // empty result.
  static bool Exists(int64_t club) {
    int64_t n = 0;
    EXPECT_FALSE(
        dbx::MysqlDB()->QueryRow("SELECT COUNT(*) FROM club_friends WHERE id = ?", club).Scan(&n));
    return n == 1;
  }

  static testsupport::DbxScratch* scratch_;
};
testsupport::DbxScratch* ModelsTest::scratch_ = nullptr;

// Leaves ID, IsClosure and Createat untouched, so the values read back for them come from the
// insert or the database. Appid 7 and Channelid 9 differ, so swapping those two columns would
// show.
ClubFriends NewClub() {
  ClubFriends c;
  c.Managegameuserid = 1001;
  c.Name = "牌友之家";
  c.Appid = 7;
  c.Channelid = 9;
  c.Region = "440100";
  c.Type = 1;
  c.Ruleopened = 1;
  c.Union = 1;
  return c;
}

TEST_F(ModelsTest, BrandTwoSkipsReservedNumbersWhateverTheirStatus) {
  // The next insert would get 101, the first of the two reserved numbers. This works because SetUp
  // emptied the table: InnoDB does not lower the counter below an existing id.
  Exec("ALTER TABLE club_friends AUTO_INCREMENT = 101");
  Exec("INSERT INTO club_pretty_number_conf (pretty_number_id, status) VALUES (101, 1), (102, 0)");
  // Must come before CreateClub: under brand 1, which SetUp loaded, the reserved numbers are not
  // skipped.
  Brand(2);
  auto r = models::CreateClub(NewClub());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // 101 is reserved with status 1 and 102 with status 0, so being listed is what counts, and 103
  // is the first free number.
  EXPECT_EQ(*r, 103);
  // A number that was passed over must not stay behind as a club row.
  EXPECT_FALSE(Exists(101));
  EXPECT_FALSE(Exists(102));
  // The record's fields went where they belong; create_at came from the database, as text.
  std::vector<ClubFriends> rows;
  ASSERT_FALSE(dbx::MysqlDB()->Query2("SELECT * FROM club_friends", &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, 103);
  EXPECT_EQ(rows[0].Managegameuserid, 1001u);
  EXPECT_EQ(rows[0].Name, "牌友之家");
  EXPECT_EQ(rows[0].Appid, 7);
  EXPECT_EQ(rows[0].Channelid, 9);
  EXPECT_EQ(rows[0].Region, "440100");
  EXPECT_EQ(rows[0].Type, 1);
  EXPECT_EQ(rows[0].Ruleopened, 1);
  EXPECT_EQ(rows[0].Union, 1);
  EXPECT_EQ(rows[0].IsClosure, 0);
  // A time such as "2024-01-31 12:00:00" is 19 characters long.
  EXPECT_EQ(rows[0].Createat.size(), 19u) << rows[0].Createat;

  // The pair is the id and status of the reservation row. 102 was the second row inserted, hence
  // id 2, and its status is 0. An unreserved number gives 0 for both, so the id tells the two
  // apart, not the status.
  EXPECT_EQ(models::GetPrettyNumber(102), std::make_pair(int64_t{2}, int64_t{0}));
  EXPECT_EQ(models::GetPrettyNumber(103), std::make_pair(int64_t{0}, int64_t{0}));

  // Any other brand keeps the number it gets.
  Exec("TRUNCATE TABLE club_friends");
  // The truncation reset the counter, so it is raised again. The reservations for 101 and 102 are
  // still in their table, so getting 101 shows that brand 1 ignores them.
  Exec("ALTER TABLE club_friends AUTO_INCREMENT = 101");
  Brand(1);
  EXPECT_EQ(*models::CreateClub(NewClub()), 101);
}

TEST_F(ModelsTest, FailedInsertsLogAndReturnTheError) {
  ClubFriends c = NewClub();
  c.Name = std::string(100, 'n');  // longer than the column
  // The capture ends before the first ASSERT, which could otherwise return early and leave
  // standard output captured for later tests.
  testing::internal::CaptureStdout();
  auto r = models::CreateClub(c);
  models::ClosureLog l;
  l.BanMsg = std::string(300, 'm');
  auto r2 = models::InsterClosureLog(l);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  // A failed result still answers value(), with 0, unlike std::expected, whose value() throws.
  EXPECT_EQ(r.value(), 0);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.value(), 0);
  // The log shows the statement with its placeholders, not the bound values. Error 1406 is the
  // server refusing data too long for a column, which takes strict SQL mode; without it the text
  // would be cut and stored.
  EXPECT_NE(out.find("SelectCreateClub: INSERT INTO `club_friends`(`manage_game_user_id`,`name`,"
                     "`app_id`,`channel_id`,`region`,`type`,`club_cate`,`rule_opened`,"
                     "`max_manage_count`,`show_room_index`,`union`) VALUES "
                     "(?,?,?,?,?,?,?,?,?,?,?) err: Error 1406"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("InsterClosureLog: INSERT INTO op_closure_log (club_friends_id,ban_status,"
                     "ban_msg,ban_promoter,ban_reason) VALUES (?,?,?,?,?) err: Error 1406"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[ERR]"), std::string::npos);
}

TEST_F(ModelsTest, ClosureLogRowsKeepWhatWasInserted) {
  // Values follow the order of the struct's fields. The leading 0 and the trailing empty text are
  // the id and the ban time, which the insert leaves to the database.
  models::ClosureLog l{0, 42, 3, "暂停", 77, "test", ""};
  auto id = models::InsterClosureLog(l);
  ASSERT_TRUE(id.has_value());
  EXPECT_GT(*id, 0);
  std::vector<models::ClosureLog> rows;
  ASSERT_FALSE(dbx::MysqlDB()->Query2("SELECT * FROM op_closure_log WHERE id = ?", &rows, *id));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ClubfriendsID, 42);
  EXPECT_EQ(rows[0].BanStatus, 3);
  EXPECT_EQ(rows[0].BanMsg, "暂停");
  EXPECT_EQ(rows[0].BanPromoter, 77);
  EXPECT_EQ(rows[0].BanReason, "test");
  EXPECT_FALSE(rows[0].BanTime.empty());
}

TEST_F(ModelsTest, ClosureAndGamesSwitchOnlyOpenClubsAndCountRealChanges) {
  const int64_t club = Club(1, 0);
  const int64_t missing = club + 100;
  // Type 3 sets ban_status to 1 and the other types tried here set it to 0. The result is the
  // number of rows changed, so repeating a call gives 0.
  EXPECT_EQ(models::UpdateOpClosureGame(club, 3), 1);
  EXPECT_EQ(Column("ban_status", club), 1);
  EXPECT_EQ(models::UpdateOpClosureGame(club, 3), 0);  // already stopped
  EXPECT_EQ(models::UpdateOpClosureGame(club, 5), 1);
  EXPECT_EQ(Column("ban_status", club), 0);
  EXPECT_EQ(models::UpdateOpClosureGame(club, 5), 0);
  EXPECT_EQ(models::UpdateOpClosureGame(club, 3), 1);
  EXPECT_EQ(models::UpdateOpClosureGame(club, 7), 1);  // any type but 3 allows
  // A missing club gives 0 just like one already in the wanted state, so a caller cannot tell the
  // two apart by the result.
  EXPECT_EQ(models::UpdateOpClosureGame(missing, 3), 0);

  EXPECT_EQ(models::UpdateClosureClub(club), 1);
  EXPECT_EQ(Column("is_closure", club), 1);
  EXPECT_EQ(models::UpdateClosureClub(club), 0);
  EXPECT_EQ(models::UpdateClosureClub(missing), 0);
  EXPECT_EQ(models::UpdateOpClosureGame(club, 3), 0);  // a closed club is left alone
  // The type 7 call left ban_status at 0, so a 0 here proves that the type 3 call on the closed
  // club wrote nothing.
  EXPECT_EQ(Column("ban_status", club), 0);
}

TEST_F(ModelsTest, SettingsCountOnlyRowsThatChanged) {
  const int64_t club = Club(1, 0, 0, "440100");
  // The statement matches by id alone, so this 0 depends on the server reporting changed rows, not
  // matched ones. A connection set to report matched rows would give 1.
  EXPECT_EQ(models::UpdateManage(1, club), 0);
  EXPECT_EQ(models::UpdateManage(2, club), 1);
  EXPECT_EQ(Column("manage_game_user_id", club), 2);
  EXPECT_EQ(models::UpdateClubCate(club), 1);
  EXPECT_EQ(models::UpdateClubCate(club), 0);
  EXPECT_EQ(Column("club_cate", club), 2);

  testing::internal::CaptureStdout();
  EXPECT_EQ(models::UpdateClubRegion("440100", club), 0);
  EXPECT_EQ(models::UpdateClubRegion("110000", club), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // The region update logs its statement with the values filled in, the region without quotes, and
  // does so even when no row changes.
  const std::string same =
      "UPDATE `club_friends` SET `region` = 440100 WHERE `id` = " + std::to_string(club) + " \n";
  const std::string changed =
      "UPDATE `club_friends` SET `region` = 110000 WHERE `id` = " + std::to_string(club) + " \n";
  EXPECT_NE(out.find("[INF]"), std::string::npos) << out;
  EXPECT_NE(out.find(same), std::string::npos) << out;
  EXPECT_NE(out.find(changed), std::string::npos) << out;
  EXPECT_EQ(out.find("[ERR]"), std::string::npos) << out;
}

TEST_F(ModelsTest, CountsLeaveOutClosedAndMissingClubs) {
  // User 500 ends up with two open clubs of kind 0, one closed club of kind 0 and one open club of
  // kind 1, hence the counts 2 and 1 below.
  const int64_t open0 = Club(500, 0);
  Club(500, 0);
  Club(500, 0, 1);  // closed
  const int64_t team = Club(500, 1);
  Club(501, 0);
  EXPECT_EQ(models::GetClubNumByUser(500, 0), 2);
  EXPECT_EQ(models::GetClubNumByUser(500, 1), 1);
  EXPECT_EQ(models::GetClubNumByUser(502, 0), 0);

  const int64_t closed = Club(600, 0, 1);
  // User 7 joins three clubs of kind 0, but one is closed and one does not exist, so the count is
  // 1. The ids are small after the truncation, so team + 1000 matches no club.
  for (auto [club, kind] : std::vector<std::pair<int64_t, int>>{
           {open0, 0}, {closed, 0}, {team, 1}, {team + 1000, 0}}) {  // the last club is missing
    auto [id, err] = dbx::MysqlDB()->Insert(
        "INSERT INTO club_member_friends (club_friends_id, game_user_id, `union`) VALUES (?, ?, ?)",
        club, 7, kind);
    ASSERT_FALSE(err) << err.Text();
  }
  EXPECT_EQ(models::GetClubMemberNumByUser(7, 0), 1);
  EXPECT_EQ(models::GetClubMemberNumByUser(7, 1), 1);
  EXPECT_EQ(models::GetClubMemberNumByUser(8, 0), 0);
}

TEST_F(ModelsTest, GetManageIDOfAMissingClubIsZeroAndSilent) {
  const int64_t club = Club(321, 1);
  testing::internal::CaptureStdout();
  auto [manager, kind, name] = models::GetManageID(static_cast<uint32_t>(club));
  // One club was inserted into an empty table, so the next id is unused.
  auto missing = models::GetManageID(static_cast<uint32_t>(club + 1));
  auto pretty = models::GetPrettyNumber(club);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(manager, 321);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(name, "c");
  EXPECT_EQ(missing, std::make_tuple(int64_t{0}, int64_t{0}, std::string()));
  EXPECT_EQ(pretty, std::make_pair(int64_t{0}, int64_t{0}));
  // Finding no row is an ordinary answer here, not a failure, so nothing may be logged.
  EXPECT_EQ(out, "");
  EXPECT_EQ(models::DelClubByID(club), 1);
  EXPECT_EQ(models::DelClubByID(club), 0);
}

// Every database failure is logged with the statement and comes back as a zero result.
TEST(ModelsFailureTest, QueryErrorsNeverEscape) {
  testsupport::ScratchDatabase good("store_models_fail");
  // A database without the tables: every statement fails on the server.
  auto pool = db::Pool::Open(testsupport::Options(good.name()));
  ASSERT_TRUE(pool->Exec("CREATE DATABASE IF NOT EXISTS `" + good.name() + "_empty`").has_value());
  // SetMysqlDB hands back the database it replaces. Holding on to it lets the end of the test
  // restore what was connected before.
  std::shared_ptr<db::Database> saved = dbx::SetMysqlDB(nullptr);
  ASSERT_FALSE(dbx::ConnMySQL(testsupport::Env("CLUB_MYSQL_ADDR"), good.name() + "_empty",
                              testsupport::Env("CLUB_MYSQL_USER"),
                              testsupport::Env("CLUB_MYSQL_PASSWORD"), 0, 0));
  // Each call is reduced to one int64_t, taking the first part of a pair or tuple, so a single
  // loop can check the zero result. `log` is a fragment that must appear in the output; error 1146
  // means the table does not exist.
  struct Case {
    std::function<int64_t()> call;
    std::string log;
  } cases[] = {
      {[] { return models::GetClubNumByUser(5, 0); },
       "GetClubNumByUser querySQL select count(*) from club_friends where `manage_game_user_id` = "
       "? and `union` = ? and `is_closure` = 0  err:Error 1146"},
      {[] { return models::GetClubMemberNumByUser(5, 0); },
       "GetClubMemberNumByUser querySQL select count(*) from `club_member_friends` as cm"},
      {[] { return std::get<0>(models::GetManageID(5)); },
       "GetManageID querySQL select `manage_game_user_id`, `union`, `name` from club_friends where "
       "`id` = ?  err:Error 1146"},
      {[] { return models::GetPrettyNumber(5).first; },
       "GetPrettyNumber sql: SELECT `id`, `status` FROM `club_pretty_number_conf` WHERE "
       "`pretty_number_id` = ? err:Error 1146"},
      {[] { return models::DelClubByID(5); },
       "DelClubByID sql: delete from `club_friends` where `id` = ? err:Error 1146"},
      {[] { return models::UpdateClosureClub(5); },
       "UpdateClosureClub sql: UPDATE `club_friends` SET `is_closure` = 1 WHERE `id` = ? and "
       "`is_closure` = 0 err:Error 1146"},
      {[] { return models::UpdateOpClosureGame(5, 3); },
       "UpdateOpClosureGame sql: UPDATE `club_friends` SET `ban_status` = 1 WHERE"},
      {[] { return models::UpdateOpClosureGame(5, 5); },
       "UpdateOpClosureGame sql: UPDATE `club_friends` SET `ban_status` = 0 WHERE"},
      {[] { return models::UpdateManage(1, 5); },
       "UpdateManage sql: UPDATE `club_friends` SET `manage_game_user_id` = ? WHERE `id` = ?  "
       "err:Error 1146"},
      {[] { return models::UpdateClubCate(5); },
       "UpdateClubCate sql: UPDATE `club_friends` SET `club_cate` = 2 WHERE `id` = ?  err:Error"},
      {[] { return models::UpdateClubRegion("1", 5); },
       "UpdateClubName sql: UPDATE `club_friends` SET `region` = ? WHERE `id` = ?  err:Error 1146"},
      {[] { return models::CreateClub(NewClub()).value(); }, "SelectCreateClub: INSERT INTO"},
  };
  for (const auto& c : cases) {
    // Captured afresh for each case, so a line logged by one call cannot satisfy the check of
    // another.
    testing::internal::CaptureStdout();
    const int64_t v = c.call();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v, 0) << c.log;
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    EXPECT_NE(out.find("[ERR]"), std::string::npos) << out;
  }
  // Restores the saved database and closes the one on the empty schema, which SetMysqlDB returns,
  // before that schema is dropped.
  dbx::SetMysqlDB(saved)->Close();
  ASSERT_TRUE(pool->Exec("DROP DATABASE `" + good.name() + "_empty`").has_value());
}

}  // namespace
