// POST "/admin/opCard" and "/admin/opCardV2": add room cards to a club's stock or take them
// away. The stock lives on the game servers; this service only checks the club and commands.
#include <limits>
#include <tuple>

#include "admins/admins.h"
#include "admins/cards.h"
#include "admins/closure.h"
#include "core/logs.h"
#include "core/text.h"
#include "store/models/models.h"

namespace admins {
namespace {

// The amount the command carries: Num to add (type 1), -Num to take away (any other type).
// The negation wraps like two's complement, so the smallest number stays itself.
int64_t SignedAmount(const OpCardReq& req) {
  if (req.Type == 1) return req.Num;
  return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(req.Num));
}

// Both versions: check the club, then send the command `format` makes of the club, the staff
// member and the signed amount. The error of the step that failed.
core::Error ChangeCards(const OpCardReq& req, std::string_view format) {
  static const core::Error kNoClub = core::Error::New("亲友圈或团队赛不存在");
  // Clubs are numbered in 32 bits: a larger or negative id names no club (and must not be
  // looked up as the club its low bits name).
  if (req.ClubID < 0 || req.ClubID > std::numeric_limits<uint32_t>::max()) return kNoClub;
  if (std::get<0>(models::GetManageID(static_cast<uint32_t>(req.ClubID))) <= 0) return kNoClub;
  return ServerCommand(
      ServerCommandMap(text::Sprintf(format, req.ClubID, req.OpUser, SignedAmount(req))));
}

// The handler of both versions; they differ only in the command.
void OpCards(http::Context& c, std::string_view format) {
  OpCardReq req;
  OpCardRsp rsp = Succeeded<OpCardRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("ClosureClub: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (auto err = ChangeCards(req, format)) return Fail(rsp, err);
}

}  // namespace

void OpCard(http::Context& c) { OpCards(c, "family -opCard %d %d %d "); }

void OpCardV2(http::Context& c) { OpCards(c, "lua opCard(%d,%d,%d)"); }

}  // namespace admins
