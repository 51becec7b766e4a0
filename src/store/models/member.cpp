// Club memberships.
#include <map>
#include <string>
#include <vector>

#include "core/logs.h"
#include "store/models/internal.h"
#include "store/models/models.h"

namespace models {

namespace {
// The text ends in "1" with no trailing space, so whatever GetManageIDByMember appends must begin
// with one: purview 3 adds " and member_purview = 3".
constexpr std::string_view kManagers =
    "SELECT `game_user_id` FROM club_member_friends where `club_friends_id` = ? and `is_manage` = "
    "1";
constexpr std::string_view kInvitees =
    "SELECT `game_user_id` FROM club_member_friends where `club_friends_id` = ?  and "
    "`inviter_game_user_id` = ? ";
}  // namespace

std::vector<uint32_t> GetManageIDByMember(uint32_t clubid, uint32_t except, int64_t purview) {
  std::string query(kManagers);
  // A number formatted into the text: nothing from outside can change the statement.
  if (purview > 0) query += " and member_purview = " + std::to_string(purview);
  std::vector<uint32_t> out;
  auto rows = internal::DB().Query(query, clubid);
  if (!rows) {
    logs::Errorf("GetManageIDByMember querySQL %s err:%v clubid:%d", query, rows.error(), clubid);
    return out;
  }
  while (rows->Next()) {
    uint32_t id = 0;
    if (auto err = rows->Scan(&id)) {
      // A row that can't be read ends the loop, and the ids gathered so far are still returned. A
      // non-empty result can therefore be partial, with only the log to show it.
      logs::Errorf("GetManageIDByMember err:%v", err);
      break;
    }
    if (id != except) out.push_back(id);
  }
  // Next returns false both at the end of the rows and on a failure midway; Err tells the two
  // apart.
  if (auto err = rows->Err()) logs::Errorf("GetManageIDByMember err:%v", err);
  rows->Close();
  return out;
}

std::pair<std::map<int64_t, int64_t>, std::vector<int64_t>> GetGameUserIDByMangeID(
    int64_t clubid, int64_t inviter) {
  std::pair<std::map<int64_t, int64_t>, std::vector<int64_t>> out;
  auto rows = internal::DB().Query(kInvitees, clubid, inviter);
  if (!rows) {
    logs::Errorf("GetGameUserIDByMangeID querySQL %s err:%v clubid:%d userid:%d", kInvitees,
                 rows.error(), clubid, inviter);
    return out;
  }
  while (rows->Next()) {
    int64_t id = 0;
    if (auto err = rows->Scan(&id)) {
      logs::Errorf("GetGameUserIDByMangeID err:%v", err);
      break;
    }
    // Each key maps to the same inviter. If the rows were 7, 9, 7, the map would hold two entries
    // and the vector all three, in row order.
    out.first[id] = inviter;
    out.second.push_back(id);
  }
  if (auto err = rows->Err()) logs::Errorf("GetGameUserIDByMangeID err:%v", err);
  rows->Close();
  return out;
}

}  // namespace models
