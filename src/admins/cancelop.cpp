// POST "/admin/cancelop" and "/admin/cancelopV2": cancel (dissolve) one room of a club.
#include "admins/admins.h"
#include "admins/closure.h"
#include "admins/dissolve.h"
#include "core/logs.h"
#include "core/text.h"

namespace admins {

namespace {

// The handler of both versions; they differ only in the command, `format` of the club id and
// the room's uuid (which binding has kept free of quotes, backslashes, blanks and controls).
void CancelRoom(http::Context& c, std::string_view format) {
  CancelopReq req;
  CancelopRsp rsp = Succeeded<CancelopRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("ClosureClub: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (auto err = ServerCommand(ServerCommandMap(text::Sprintf(format, req.ClubID, req.UUID)))) {
    return Fail(rsp, err);
  }
}

}  // namespace

void Cancelop(http::Context& c) { CancelRoom(c, "family -cancelop %d %s"); }

void CancelopV2(http::Context& c) { CancelRoom(c, "lua cancelop(%d,\"%s\")"); }

}  // namespace admins
