// POST "/admin/setCate": sets a club's category to 2.
#include "admins/admins.h"
#include "core/logs.h"
#include "store/models/models.h"

namespace admins {

void SetCate(http::Context& c) {
  const std::string user = ContextUser(c);
  SetCateReq req;
  SetCateRsp rsp = Succeeded<SetCateRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("SetCate: %+v body: %#v", user, &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (models::UpdateClubCate(req.ClubID) < 1) return Fail(rsp, "操作失败");
}

}  // namespace admins
