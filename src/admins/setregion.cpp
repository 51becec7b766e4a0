// POST "/admin/setRegion": sets a club's region.
#include "admins/admins.h"
#include "core/logs.h"
#include "store/models/models.h"

namespace admins {

void ReRegion(http::Context& c) {
  const std::string user = ContextUser(c);
  ReRegionReq req;
  ReRegionRsp rsp = Succeeded<ReRegionRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("ReRegion: %+v body: %#v", user, &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (models::UpdateClubRegion(req.Region, req.ClubID) < 1) return Fail(rsp, "操作失败");
}

}  // namespace admins
