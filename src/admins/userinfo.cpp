// POST "/admin/userInfo" and "/admin/userInfo2": a player as the user/account service knows
// them, and whether an identity-card number has a game account.
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "admins/admins.h"
#include "admins/cards.h"
#include "clients/hprose/hprose.h"
#include "clients/vesk/vesk.h"
#include "config/config.h"
#include "core/ascii.h"
#include "core/logs.h"

namespace admins {

std::shared_ptr<vesk::Instance> UserService() { return vesk::StartedInstance(); }

std::string ReplaceAvatarDomain(std::string_view avatar, std::string_view old_domain,
                                std::string_view new_domain) {
  if (old_domain.empty()) return std::string(avatar);
  std::string out;
  out.reserve(avatar.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = avatar.find(old_domain, at);
    if (found == std::string_view::npos) {
      out += avatar.substr(at);
      return out;
    }
    out += avatar.substr(at, found - at);
    out += new_domain;
    at = found + old_domain.size();
  }
}

bool HasUserRows(std::string_view json) {
  // As Go decodes the text into a list of rows: null is an empty list, a null row is a row of
  // empty texts, members other than "id" and "name" are ignored, and any value of another type
  // (the document, a row, or one of the two members) is an error.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return false;
  for (const nlohmann::json& row : doc) {
    if (row.is_null()) continue;
    if (!row.is_object()) return false;
    for (const auto& [key, value] : row.items()) {
      const bool known = core::EqualFoldAscii(key, "id") || core::EqualFoldAscii(key, "name");
      if (known && !value.is_string() && !value.is_null()) return false;
    }
  }
  return !doc.empty();
}

void UserInfo(http::Context& c) {
  UserInfoReq req;
  UserInfoRsp rsp = Succeeded<UserInfoRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("UserInfo: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  // An unknown player is answered with zeros and empty texts.
  const vesk::User user =
      UserService()->NewClient()->UserInfoNoLoginData(static_cast<uint64_t>(req.UserID));
  rsp.Data.City = user.City;
  rsp.Data.AppID = user.AppID;
  rsp.Data.ChannelID = user.ChannelID;
  rsp.Data.DeviceCode = user.DeviceCode;
  rsp.Data.NickName = user.NickName;
  rsp.Data.Avatar = ReplaceAvatarDomain(user.AvatarImg, config::GetAvatarOldDomain(),
                                        config::GetAvatarNewDomain());
}

void UserInfo2(http::Context& c) {
  UserInfo2Req req;
  IsGameUserRsp rsp = Succeeded<IsGameUserRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("UserInfo2: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  const hprose::Value result =
      UserService()->API().Procedure("p_web_GetUserInfo", {req.IdCard, "idcard"});
  logs::Infof("UserInfo2:%v", result);
  core::Result<std::string> json = hprose::MarshalJson(result);
  if (!json) {
    // Still a successful answer: no account known, no data.
    logs::Error(json.error().Text());
    return;
  }
  rsp.IsExist = HasUserRows(*json);
  rsp.Data = core::RawJson{std::move(*json)};
}

}  // namespace admins
