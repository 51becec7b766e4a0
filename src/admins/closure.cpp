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

core::Error ServerCommand(const CommandMap& cmd) {
  auto [code, text] = vesk::StartedInstance()->API().LuaCMD(cmd);
  if (code == 0) return {};
  return core::Error::New(std::move(text));
}

core::Error WriteClosureLog(int64_t club, int64_t ban_status, const std::string& ban_msg,
                            int64_t ban_promoter, const std::string& ban_reason) {
  static const core::Error kLogNotWritten = core::Error::New("操作记录写入失败");
  models::ClosureLog entry;
  entry.ClubfriendsID = club;
  entry.BanStatus = ban_status;
  entry.BanMsg = ban_msg;
  entry.BanPromoter = ban_promoter;
  entry.BanReason = ban_reason;
  const core::Result<int64_t> row = models::InsterClosureLog(entry);
  if (!row.has_value() || row.value() == 0) return kLogNotWritten;
  return {};
}

namespace {

const core::Error kClosedAlready = core::Error::New("亲友圈不存在,或者已被封停");

// Both versions: close the club, write the closure log row, then make and send the command. The
// error of the step that failed; a closed club stays closed.
template <class MakeCommand>
core::Error CloseClub(const ClosureClubReq& req, MakeCommand make_command) {
  if (models::UpdateClosureClub(req.ClubID) == 0) return kClosedAlready;
  if (auto err = WriteClosureLog(req.ClubID, 1, req.BanMsg, req.BanPromoter, req.BanReason)) {
    return err;
  }
  return ServerCommand(make_command(req.ClubID));
}

// The handler of both versions; they differ only in the command.
template <class MakeCommand>
void Closure(http::Context& c, MakeCommand make_command) {
  ClosureClubReq req;
  ClosureClubRsp rsp = Succeeded<ClosureClubRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("ClosureClub: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (auto err = CloseClub(req, make_command)) return Fail(rsp, err);
}

}  // namespace

void ClosureClub(http::Context& c) {
  Closure(c, [](int64_t club) {
    return ServerCommandMap(text::Sprintf("family -closure %d 1", club));
  });
}

void ClosureClubV2(http::Context& c) {
  Closure(c, [](int64_t club) {
    CommandMap cmd = ServerCommandMap(text::Sprintf("lua OnClosure(%d)", club));
    logs::Debug(cmd);
    return cmd;
  });
}

}  // namespace admins
