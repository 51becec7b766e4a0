// Club rows: reads, closure and settings.
#include "config/config.h"
#include "core/logs.h"
#include "store/models/internal.h"
#include "store/models/models.h"

namespace models {

using internal::DB;

namespace {
// The column order is what GetManageID's Scan relies on: manager, then `union`, then name. A
// column added or moved here needs the same change there.
constexpr std::string_view kSelectManage =
    "select `manage_game_user_id`, `union`, `name` from club_friends where `id` = ? ";
// The `is_closure` = 0 condition makes closing a one-time change: a second call for the same club
// matches no row, so UpdateClosureClub returns 0.
constexpr std::string_view kClose =
    "UPDATE `club_friends` SET `is_closure` = 1 WHERE `id` = ? and `is_closure` = 0";
constexpr std::string_view kStopGames =
    "UPDATE `club_friends` SET `ban_status` = 1 WHERE `id` = ? and `is_closure` = 0";
constexpr std::string_view kAllowGames =
    "UPDATE `club_friends` SET `ban_status` = 0 WHERE `id` = ? and `is_closure` = 0";
constexpr std::string_view kSetManage =
    "UPDATE `club_friends` SET `manage_game_user_id` = ? WHERE `id` = ? ";
constexpr std::string_view kSetCate = "UPDATE `club_friends` SET `club_cate` = 2 WHERE `id` = ? ";
constexpr std::string_view kSetRegion = "UPDATE `club_friends` SET `region` = ? WHERE `id` = ? ";
}  // namespace

// A missing club and a failed query both give zeros and an empty name, so the caller can't tell
// them apart; only the failure leaves an error line.
std::tuple<int64_t, int64_t, std::string> GetManageID(uint32_t clubid) {
  int64_t manager = 0, kind = 0;
  std::string name;
  auto err = DB().QueryRow(kSelectManage, clubid).Scan(&manager, &kind, &name);
  if (err == db::ErrNoRows) return {0, 0, {}};
  if (err) {
    logs::Errorf("GetManageID querySQL %s err:%v clubid:%d", kSelectManage, err, clubid);
    return {0, 0, {}};
  }
  return {manager, kind, std::move(name)};
}

int64_t UpdateClosureClub(int64_t clubid) {
  auto [n, err] = DB().Update(kClose, clubid);
  if (err) {
    logs::Errorf("UpdateClosureClub sql: %s err:%v", kClose, err);
    return 0;
  }
  return n;
}

// Only 3 selects the stop: 5 sets `ban_status` back to 0, and so does any other value, such as 0
// or 4. A closed club matches neither statement and gives 0, the same result as a database error.
int64_t UpdateOpClosureGame(int64_t clubid, int64_t optype) {
  const std::string_view sql = optype == 3 ? kStopGames : kAllowGames;
  auto [n, err] = DB().Update(sql, clubid);
  if (err) {
    logs::Errorf("UpdateOpClosureGame sql: %s err:%v", sql, err);
    return 0;
  }
  return n;
}

// The arguments bind in statement order, SET before WHERE, so the user id goes first. Both are
// int64_t, and swapping them would still compile.
int64_t UpdateManage(int64_t userid, int64_t clubid) {
  auto [n, err] = DB().Update(kSetManage, userid, clubid);
  if (err) {
    logs::Errorf("UpdateManage sql: %s err:%v", kSetManage, err);
    return 0;
  }
  return n;
}

int64_t UpdateClubCate(int64_t clubid) {
  auto [n, err] = DB().Update(kSetCate, clubid);
  if (err) {
    logs::Errorf("UpdateClubCate sql: %s err:%v", kSetCate, err);
    return 0;
  }
  return n;
}

int64_t UpdateClubRegion(const std::string& region, int64_t clubid) {
  auto [n, err] = DB().Update(kSetRegion, region, clubid);
  logs::Infof("UPDATE `club_friends` SET `region` = %v WHERE `id` = %v ", region, clubid);
  if (err) {
    logs::Errorf("UpdateClubName sql: %s err:%v", kSetRegion, err);
    return 0;
  }
  return n;
}

}  // namespace models
