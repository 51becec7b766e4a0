// Closure actions by staff.
#include "core/logs.h"
#include "store/models/internal.h"
#include "store/models/models.h"

namespace models {

namespace {
// Appends one row to op_closure_log and returns the id that Insert reports for it; when the insert
// fails, the statement and the error are logged and the caller gets that error instead.
constexpr std::string_view kInsertClosure =
    "INSERT INTO op_closure_log (club_friends_id,ban_status,ban_msg,ban_promoter,ban_reason) "
    "VALUES (?,?,?,?,?)";
}  // namespace

core::Result<int64_t> InsterClosureLog(const ClosureLog& l) {
  auto [id, err] = internal::DB().Insert(kInsertClosure, l.ClubfriendsID, l.BanStatus, l.BanMsg,
                                         l.BanPromoter, l.BanReason);
  if (err) {
    logs::Errorf("InsterClosureLog: %s err: %v", kInsertClosure, err);
    return err;
  }
  return id;
}

}  // namespace models
