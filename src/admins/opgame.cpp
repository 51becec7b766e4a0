// POST "/admin/opClosureGame" and "/admin/opClosureGameV2": pause (type 3) or resume (type 5)
// the games of an open club.
#include <array>
#include <string>

#include "admins/admins.h"
#include "admins/closure.h"
#include "core/logs.h"
#include "core/text.h"
#include "store/models/models.h"
#include "utils/utils.h"

namespace admins {

std::string OpClosureGameReq::Param() const {
  static constexpr std::array<std::string_view, 2> kTypes = {"3", "5"};
  if (utils::InArray(std::to_string(Type), kTypes) == -1) return "参数类型错误";
  return {};
}

namespace {

// The commands' second operand: 1 for a pause, 0 for a resume.
int64_t PauseFlag(const OpClosureGameReq& req) { return req.Type == kPauseGames ? 1 : 0; }

// Both versions: check the type, change the club's games flag, write the closure log row, then
// send the command `format` makes of the club and the pause flag. The error of the step that
// failed; a changed flag stays changed.
core::Error ChangeGames(const OpClosureGameReq& req, std::string_view format) {
  static const core::Error kNotChanged = core::Error::New("亲友圈不存在或已封停，操作失败");
  if (std::string refused = req.Param(); !refused.empty()) {
    return core::Error::New(std::move(refused));
  }
  if (models::UpdateOpClosureGame(req.ClubID, req.Type) == 0) return kNotChanged;
  if (auto err =
          WriteClosureLog(req.ClubID, req.Type, req.BanMsg, req.BanPromoter, req.BanReason)) {
    return err;
  }
  return ServerCommand(ServerCommandMap(text::Sprintf(format, req.ClubID, PauseFlag(req))));
}

// The handler of both versions; they differ only in the command.
void OpGames(http::Context& c, std::string_view format) {
  OpClosureGameReq req;
  OpClosureGameRsp rsp = Succeeded<OpClosureGameRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("OpClosureGame: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (auto err = ChangeGames(req, format)) return Fail(rsp, err);
}

}  // namespace

void OpClosureGame(http::Context& c) { OpGames(c, "family -opClosureGame %d %d"); }

void OpClosureGameV2(http::Context& c) { OpGames(c, "lua OnClosureGame(%d,%d)"); }

}  // namespace admins
