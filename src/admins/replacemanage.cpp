// POST "/admin/replaceManage": hands a club to another manager. Neither the club nor the user
// is looked up first; the new manager id is written as given.
#include "admins/admins.h"
#include "core/logs.h"
#include "store/models/models.h"

namespace admins {

void ReplaceManage(http::Context& c) {
  ReplaceManageReq req;
  ReplaceManageRsp rsp = Succeeded<ReplaceManageRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("ReplaceManage: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (models::UpdateManage(req.UserID, req.ClubID) < 1) return Fail(rsp, "修改失败");
}

}  // namespace admins
