// POST "/admin/closureClub" and "/admin/closureClubV2": close a club for good. Also the server
// command step shared by the handlers that command the game servers.
#include "admins/closure.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "admins/admins.h"
#include "clients/vesk/vesk.h"
#include "core/logs.h"
#include "core/text.h"
#include "store/models/models.h"

namespace admins {

CommandMap ServerCommandMap(std::string cmd) {
  return {{"id", "0"}, {"servertype", "8"}, {"cmd", std::move(cmd)}};
}

std::optional<std::string> ServerCommand(const CommandMap& cmd) {
  const std::shared_ptr<vesk::Instance> instance = vesk::GetInstance();
  if (!instance) throw std::logic_error("the user/account service client is not started");
  auto [code, text] = instance->API().LuaCMD(cmd);
  if (code == 0) return std::nullopt;
  return std::move(text);
}

namespace {

constexpr std::string_view kClosedAlready = "亲友圈不存在,或者已被封停";
constexpr std::string_view kLogNotWritten = "操作记录写入失败";

// Steps 1 and 2 of both versions: close the club, then write the closure log row. The failure
// text of the step that failed; a closed club stays closed.
std::optional<std::string_view> CloseClub(const ClosureClubReq& req) {
  if (models::UpdateClosureClub(req.ClubID) == 0) return kClosedAlready;
  models::ClosureLog entry;
  entry.ClubfriendsID = req.ClubID;
  entry.BanStatus = 1;
  entry.BanMsg = req.BanMsg;
  entry.BanPromoter = req.BanPromoter;
  entry.BanReason = req.BanReason;
  const core::Result<int64_t> row = models::InsterClosureLog(entry);
  if (!row.has_value() || row.value() == 0) return kLogNotWritten;
  return std::nullopt;
}

}  // namespace

void ClosureClub(http::Context& c) {
  ClosureClubReq req;
  ClosureClubRsp rsp = Succeeded<ClosureClubRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("ClosureClub: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (auto failed = CloseClub(req)) return Fail(rsp, *failed);
  const CommandMap cmd = ServerCommandMap(text::Sprintf("family -closure %d 1", req.ClubID));
  if (auto refused = ServerCommand(cmd)) return Fail(rsp, *refused);
}

void ClosureClubV2(http::Context& c) {
  ClosureClubReq req;
  ClosureClubRsp rsp = Succeeded<ClosureClubRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("ClosureClub: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (auto failed = CloseClub(req)) return Fail(rsp, *failed);
  const CommandMap cmd = ServerCommandMap(text::Sprintf("lua OnClosure(%d)", req.ClubID));
  logs::Debug(cmd);
  if (auto refused = ServerCommand(cmd)) return Fail(rsp, *refused);
}

}  // namespace admins
