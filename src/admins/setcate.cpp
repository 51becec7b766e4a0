// POST "/admin/setCate": sets a club's category to 2.
#include "admins/admins.h"
#include "core/logs.h"
#include "store/models/models.h"

namespace admins {

void SetCate(http::Context& c) {
  SetCateReq req;
  SetCateRsp rsp = Succeeded<SetCateRsp>();
  AnswerStep answer(c, rsp, [&] {
    // The user's text only when the line is written: building it costs more than the rest.
    if (logs::Enabled(logs::kDebug)) logs::Debugf("SetCate: %+v body: %#v", ContextUser(c), &req);
  });

  if (c.Bind(req)) return FailParams(rsp);
  if (models::UpdateClubCate(req.ClubID) < 1) return Fail(rsp, "操作失败");
}

}  // namespace admins
