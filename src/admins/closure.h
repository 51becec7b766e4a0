// Club closure: closing a club for good (ClosureClub, ClosureClubV2) and pausing or resuming its
// games (OpClosureGame, OpClosureGameV2), and the server command step that the handlers send
// commands to the game servers with.
//
// Each handler changes the club row, writes a row of the closure log, then sends its command;
// no step is undone when a later one fails. The first versions send a console command of the club
// module ("family ..."), the V2 versions call a script function on the game server ("lua ...").
//
// Thread-safe: the handlers run on the HTTP server's workers, any number at once, and share no
// state of their own. The server command step uses the process-wide user/account service
// instance (vesk::GetInstance), which must be set before the first request.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "admins/rsp.h"
#include "core/error.h"
#include "core/record.h"
#include "http/http.h"

namespace admins {

// ---------------------------------------------------------------------------------------------
// The server command step

// The command map: exactly "id" → "0", "servertype" → "8", "cmd" → `cmd`.
using CommandMap = std::map<std::string, std::string>;
CommandMap ServerCommandMap(std::string cmd);

// Sends the command through LuaCMD of the shared user/account service instance. Code 0 is
// success (no error; its text is ignored); any other code gives an error whose text is the one
// the service returned, unchanged and possibly empty, which the handler answers as its msg with
// status 99. A call that fails outright throws (vesk::CallFailure) and so unwinds the handler:
// no answer is sent.
core::Error ServerCommand(const CommandMap& cmd);

// Writes one row of the closure log: the club, the action (1 closed, 3 paused, 5 resumed) and
// the staff member's message, id and reason. "操作记录写入失败" when no row was written.
core::Error WriteClosureLog(int64_t club, int64_t ban_status, const std::string& ban_msg,
                            int64_t ban_promoter, const std::string& ban_reason);

// ---------------------------------------------------------------------------------------------
// Closure

struct ClosureClubReq {
  int64_t ClubID = 0;
  std::string BanMsg;       // closure message
  int64_t BanPromoter = 0;  // the staff member who acts
  std::string BanReason;
  static constexpr std::string_view kTypeName = "admins.ClosureClubReq";
  static constexpr auto fields = std::tuple{
      core::Field{"ClubID", &ClosureClubReq::ClubID, "clubid", core::kRequired},
      core::Field{"BanMsg", &ClosureClubReq::BanMsg, "ban_msg"},
      core::Field{"BanPromoter", &ClosureClubReq::BanPromoter, "ban_promoter", core::kRequired},
      core::Field{"BanReason", &ClosureClubReq::BanReason, "ban_reason"}};
};

using ClosureClubRsp = StatusRsp<"admins.ClosureClubRsp">;

// The types of OpClosureGameReq.
inline constexpr int64_t kPauseGames = 3;   // "暂停"
inline constexpr int64_t kResumeGames = 5;  // "解除暂停"

struct OpClosureGameReq {
  int64_t ClubID = 0;
  int64_t Type = 0;  // kPauseGames or kResumeGames
  std::string BanMsg;
  int64_t BanPromoter = 0;
  std::string BanReason;

  // "参数类型错误" unless Type, written in decimal, is "3" or "5"; the empty text then.
  std::string Param() const;

  static constexpr std::string_view kTypeName = "admins.OpClosureGameReq";
  static constexpr auto fields = std::tuple{
      core::Field{"ClubID", &OpClosureGameReq::ClubID, "clubid", core::kRequired},
      core::Field{"Type", &OpClosureGameReq::Type, "type", core::kRequired},
      core::Field{"BanMsg", &OpClosureGameReq::BanMsg, "ban_msg"},
      core::Field{"BanPromoter", &OpClosureGameReq::BanPromoter, "ban_promoter", core::kRequired},
      core::Field{"BanReason", &OpClosureGameReq::BanReason, "ban_reason"}};
};

using OpClosureGameRsp = StatusRsp<"admins.OpClosureGameRsp">;

// POST "/admin/closureClub": closes the club, logs it, sends "family -closure <club> 1".
void ClosureClub(http::Context& c);
// POST "/admin/closureClubV2": as ClosureClub, sending "lua OnClosure(<club>)".
void ClosureClubV2(http::Context& c);
// POST "/admin/opClosureGame": pauses (type 3) or resumes (type 5) the club's games, logs it,
// sends "family -opClosureGame <club> <1 pause, 0 resume>".
void OpClosureGame(http::Context& c);
// POST "/admin/opClosureGameV2": as OpClosureGame, sending "lua OnClosureGame(<club>,<1|0>)".
void OpClosureGameV2(http::Context& c);

}  // namespace admins
