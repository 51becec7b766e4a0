// Departures from clubs (table club_friends_exit_log).
#include "core/logs.h"
#include "store/models/internal.h"
#include "store/models/models.h"

namespace models {

namespace {
// Reads a member's newest departure from one club: the placeholders take user then club, and the
// descending id order puts the latest row first, which is the one the function below scans.
constexpr std::string_view kLatestExit =
    "SELECT `id`,`reason`,`operate_game_user_id` FROM club_friends_exit_log WHERE game_user_id= ? "
    "and club_friends_id = ? order by id desc";
}  // namespace

// Scans into locals so that a failed read leaves log untouched. A missing row also returns
// success, so a caller that needs to notice it must start with ID at 0.
core::Error GetClubExitLog(ClubExitLog& log) {
  int64_t id = 0, reason = 0, operate = 0;
  auto err = internal::DB()
                 .QueryRow(kLatestExit, log.Gameuserid, log.Clubfriendsid)
                 .Scan(&id, &reason, &operate);
  if (err.Is(db::ErrNoRows)) return {};
  if (err) {
    logs::Errorf("GetClubExitLog sql: %s err:%v", kLatestExit, err);
    return err;
  }
  log.ID = id;
  log.Reason = reason;
  log.Operategameuserid = operate;
  return {};
}

}  // namespace models
