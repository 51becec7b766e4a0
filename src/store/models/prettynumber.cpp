// Reserved club numbers ("pretty numbers").
#include "core/logs.h"
#include "store/models/internal.h"
#include "store/models/models.h"

namespace models {

namespace {
// Looks a club number up among the reserved ones; CreateClub treats an id above 0 as reserved.
constexpr std::string_view kSelectPretty =
    "SELECT `id`, `status` FROM `club_pretty_number_conf` WHERE `pretty_number_id` = ?";
}  // namespace

// A failed lookup returns the same pair as an unreserved number, and only the log shows the
// difference.
std::pair<int64_t, int64_t> GetPrettyNumber(int64_t clubid) {
  int64_t id = 0, status = 0;
  auto err = internal::DB().QueryRow(kSelectPretty, clubid).Scan(&id, &status);
  if (err == db::ErrNoRows) return {0, 0};
  if (err) {
    logs::Errorf("GetPrettyNumber sql: %s err:%v", kSelectPretty, err);
    return {0, 0};
  }
  return {id, status};
}

}  // namespace models
