// Club memberships.
#include "core/logs.h"
#include "store/models/internal.h"
#include "store/models/models.h"

namespace models {

namespace {
constexpr std::string_view kCountMemberships =
    "select count(*) from `club_member_friends` as cm left join `club_friends` as cf on "
    "cm.`club_friends_id` = cf.`id` where cm.`game_user_id` = ? and cm.`union` = ? and "
    "cf.`is_closure` = 0 ";
}  // namespace

int64_t GetClubMemberNumByUser(int64_t userid, int8_t kind) {
  int64_t n = 0;
  if (auto err = internal::DB().QueryRow(kCountMemberships, userid, kind).Scan(&n)) {
    logs::Errorf("GetClubMemberNumByUser querySQL %s err:%v userid:%d", kCountMemberships, err,
                 userid);
    return 0;
  }
  return n;
}

}  // namespace models
