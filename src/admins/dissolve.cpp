// POST "/admin/dissolveClub" and "/admin/dissolveClubV2": dissolve a club once the game servers
// have accepted the disband command.
#include "admins/dissolve.h"

#include <thread>

#include "admins/admins.h"
#include "admins/closure.h"
#include "core/logs.h"
#include "core/text.h"
#include "store/models/models.h"

namespace admins {

namespace {

// The handler of both versions; they differ only in the command, `format` of the club id.
void DissolveClub(http::Context& c, std::string_view format) {
  DissolveReq req;
  DissolveRsp rsp = Succeeded<DissolveRsp>(kDissolved);
  AnswerStep answer(c, rsp, [&] { logs::Debugf("ServiceUserDissolve: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  // Nothing goes to the game servers once the service is stopping.
  if (models::DissolutionsStopping()) return Fail(rsp, models::ErrDissolutionsStopping);
  // The game servers disband whatever club the command names, so the club must exist, of this
  // kind, before it goes out (the transaction locks and checks it again).
  auto exists = models::ClubOfKindExists(req.ClubID, req.Union);
  if (!exists) return Fail(rsp, exists.error());
  if (!*exists) return Fail(rsp, models::ErrNoSuchClub);
  if (auto err = ServerCommand(ServerCommandMap(text::Sprintf(format, req.ClubID)))) {
    return Fail(rsp, err);
  }
  // Holds this request's worker only.
  std::this_thread::sleep_for(kDisbandWait);
  models::ClubFriends club;
  if (auto err = models::DissClubFriendsTx(club, req.ClubID, req.Union)) return Fail(rsp, err);
}

}  // namespace

void SettleDissolve(http::Context& c) {
  SettleDissolveReq req;
  DissolveRsp rsp = Succeeded<DissolveRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("SettleDissolve: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (req.Outcome != kSettleReturned && req.Outcome != kSettleRefused) return FailParams(rsp);
  if (auto err = models::SettleDissolution(req.ClubID, req.Outcome == kSettleReturned)) {
    return Fail(rsp, err);
  }
}

void Dissolve(http::Context& c) { DissolveClub(c, "family -disband %d"); }

void DissolveV2(http::Context& c) { DissolveClub(c, "lua OnDisband(%d)"); }

}  // namespace admins
