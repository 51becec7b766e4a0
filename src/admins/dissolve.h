// Club dissolution (Dissolve, DissolveV2) and room cancellation (Cancelop, CancelopV2): both
// first send their command to the game servers through the server command step (closure.h).
//
// A dissolution checks that the club exists, of the kind asked for, before the command goes
// out ("亲友圈ID错误" and nothing sent otherwise), and refuses at once while the service stops.
// A dissolution whose command was accepted waits one second, then removes the club and gives its
// room cards back to the manager in one transaction (models::DissClubFriendsTx); when that
// transaction fails the command stays sent. A cancellation has no database part. The first
// versions send a console command of the club module ("family ..."), the V2 versions call a
// script function on the game server ("lua ...").
//
// Thread-safe: the handlers run on the HTTP server's workers, any number at once, and share no
// state of their own. The one-second wait holds the request's worker (never an I/O thread), so
// at most http::Options::max_workers dissolutions wait at once, sharing that bound with every
// other request; past it requests queue for a worker and, once as many again are queued, are
// answered 503 at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "admins/rsp.h"
#include "core/record.h"
#include "http/http.h"

namespace admins {

inline constexpr std::string_view kDissolved = "解散成功";
// Between an accepted disband command and the transaction: the game servers' time to let the
// club's rooms go.
inline constexpr std::chrono::seconds kDisbandWait{1};

struct DissolveReq {
  uint32_t ClubID = 0;
  int8_t Union = 0;  // 0 friends' circle (default), 1 team match
  static constexpr std::string_view kTypeName = "admins.DissolveReq";
  static constexpr auto fields =
      std::tuple{core::Field{"ClubID", &DissolveReq::ClubID, "clubid", core::kRequired},
                 core::Field{"Union", &DissolveReq::Union, "union"}};
};

using DissolveRsp = StatusRsp<"admins.DissolveRsp">;

// An operator's finding on a card return left unconfirmed by an earlier dissolution attempt.
inline constexpr std::string_view kSettleReturned = "returned";  // the cards reached the manager
inline constexpr std::string_view kSettleRefused = "refused";    // they did not
struct SettleDissolveReq {
  uint32_t ClubID = 0;
  std::string Outcome;  // kSettleReturned or kSettleRefused
  static constexpr std::string_view kTypeName = "admins.SettleDissolveReq";
  static constexpr auto fields =
      std::tuple{core::Field{"ClubID", &SettleDissolveReq::ClubID, "clubid", core::kRequired},
                 core::Field{"Outcome", &SettleDissolveReq::Outcome, "outcome",
                             core::kRequired | core::kPlainWord}};
};

struct CancelopReq {
  int64_t ClubID = 0;
  // The room's unique mark; placed unchanged into the command, so it may hold no double quote,
  // backslash, blank or control character.
  std::string UUID;
  static constexpr std::string_view kTypeName = "admins.CancelopReq";
  static constexpr auto fields = std::tuple{
      core::Field{"ClubID", &CancelopReq::ClubID, "clubid", core::kRequired},
      core::Field{"UUID", &CancelopReq::UUID, "uuid", core::kRequired | core::kPlainWord}};
};

using CancelopRsp = StatusRsp<"admins.CancelopRsp">;

// POST "/admin/dissolveClub": sends "family -disband <club>", waits kDisbandWait, dissolves the
// club; "解散成功", or the refused command's or the transaction's text.
void Dissolve(http::Context& c);
// POST "/admin/dissolveClubV2": as Dissolve, sending "lua OnDisband(<club>)".
void DissolveV2(http::Context& c);
// POST "/admin/settleDissolve": records, for a club whose earlier dissolution left its card
// return unconfirmed, whether the cards reached the manager ("outcome" returned or refused);
// the next dissolution then completes without a return, or returns them. "操作成功", "参数错误",
// or the store's text (models::SettleDissolution).
void SettleDissolve(http::Context& c);
// POST "/admin/cancelop": sends "family -cancelop <club> <uuid>"; "操作成功" or the refused
// command's text.
void Cancelop(http::Context& c);
// POST "/admin/cancelopV2": as Cancelop, sending lua cancelop(<club>,"<uuid>").
void CancelopV2(http::Context& c);

}  // namespace admins
