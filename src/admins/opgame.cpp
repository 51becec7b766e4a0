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

constexpr std::string_view kNotChanged = "亲友圈不存在或已封停，操作失败";
constexpr std::string_view kLogNotWritten = "操作记录写入失败";

// Steps 1 to 3 of both versions: check the type, change the club's games flag, write the
// closure log row. The failure text of the step that failed; a changed flag stays changed.
std::optional<std::string> ChangeGames(const OpClosureGameReq& req) {
  if (std::string refused = req.Param(); !refused.empty()) return refused;
  if (models::UpdateOpClosureGame(req.ClubID, req.Type) == 0) return std::string(kNotChanged);
  models::ClosureLog entry;
  entry.ClubfriendsID = req.ClubID;
  entry.BanStatus = req.Type;
  entry.BanMsg = req.BanMsg;
  entry.BanPromoter = req.BanPromoter;
  entry.BanReason = req.BanReason;
  const core::Result<int64_t> row = models::InsterClosureLog(entry);
  if (!row.has_value() || row.value() == 0) return std::string(kLogNotWritten);
  return std::nullopt;
}

// The commands' second operand: 1 for a pause, 0 for a resume.
int64_t PauseFlag(const OpClosureGameReq& req) { return req.Type == kPauseGames ? 1 : 0; }

}  // namespace

void OpClosureGame(http::Context& c) {
  OpClosureGameReq req;
  OpClosureGameRsp rsp = Succeeded<OpClosureGameRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("OpClosureGame: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (auto failed = ChangeGames(req)) return Fail(rsp, *failed);
  const CommandMap cmd =
      ServerCommandMap(text::Sprintf("family -opClosureGame %d %d", req.ClubID, PauseFlag(req)));
  if (auto refused = ServerCommand(cmd)) return Fail(rsp, *refused);
}

void OpClosureGameV2(http::Context& c) {
  OpClosureGameReq req;
  OpClosureGameRsp rsp = Succeeded<OpClosureGameRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("OpClosureGame: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (auto failed = ChangeGames(req)) return Fail(rsp, *failed);
  const CommandMap cmd =
      ServerCommandMap(text::Sprintf("lua OnClosureGame(%d,%d)", req.ClubID, PauseFlag(req)));
  if (auto refused = ServerCommand(cmd)) return Fail(rsp, *refused);
}

}  // namespace admins
