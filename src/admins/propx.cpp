// POST "/admin/propx": credits a player with a prop sold by a distributor, then records the sale
// in the log store "promoter_sale_log".
#include <map>
#include <string>
#include <vector>

#include "admins/admins.h"
#include "admins/cards.h"
#include "clients/ali/ali.h"
#include "clients/pb/user.h"
#include "clients/propsrv/propsrv.h"
#include "clients/vesk/vesk.h"
#include "core/logs.h"

namespace admins {
namespace {

// The sale record: 13 contents, numbers in decimal. The prop id is not part of it.
std::map<std::string, std::string> SaleRecord(const PropxReq& req, const vesk::User& player) {
  return {
      {"promoter", "0"},
      {"type", "1"},
      {"status", "1"},
      {"user_id", std::to_string(req.UserID)},
      {"customer", std::to_string(req.GameUserID)},
      {"count", std::to_string(req.Number)},
      {"data_count", std::to_string(req.Number)},
      {"game_user_region", std::to_string(player.City)},
      {"game_user_appid", std::to_string(player.AppID)},
      {"game_user_channelid", std::to_string(player.ChannelID)},
      {"game_user_devicecode", player.DeviceCode},
      {"user_status", std::to_string(req.UserStatus)},
      {"u_region", std::to_string(req.Region)},
  };
}

}  // namespace

void Propx(http::Context& c) {
  PropxReq req;
  PropxRsp rsp = Succeeded<PropxRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("Propx: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  const vesk::User player = UserService()->NewClient()->UserInfoNoLoginData(req.GameUserID);
  if (player.ID == 0) return Fail(rsp, "该用户不存在");

  // Only the player's id: no hall and no session, so the prop server credits them directly.
  pb::User user;
  user.ID = req.GameUserID;
  static const std::vector<std::string> kExt = {"recharge"};
  if (!propsrv::OpDataXX(user, "promoter", {{req.DataID, req.Number}}, kExt, 0)) {
    return Fail(rsp, "道具充值失败");
  }
  // Reports nothing back: the answer does not depend on it.
  ali::SendLog("promoter_sale_log", "127.0.0.1", SaleRecord(req, player));
}

}  // namespace admins
