// POST "/admin/setRegion": sets a club's region.
#include "admins/admins.h"
#include "core/logs.h"
#include "store/models/models.h"

namespace admins {

void ReRegion(http::Context& c) {
  ReRegionReq req;
  ReRegionRsp rsp = Succeeded<ReRegionRsp>();
  AnswerStep answer(c, rsp, [&] {
    // The user's text only when the line is written: building it costs more than the rest.
    if (logs::Enabled(logs::kDebug)) logs::Debugf("ReRegion: %+v body: %#v", ContextUser(c), &req);
  });

  if (c.Bind(req)) return FailParams(rsp);
  if (models::UpdateClubRegion(req.Region, req.ClubID) < 1) return Fail(rsp, "操作失败");
}

}  // namespace admins
