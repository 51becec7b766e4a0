// Cards and props, user lookup and SMS: adding room cards to a club or taking them away
// (OpCard, OpCardV2), crediting a player with a prop sold by a distributor (Propx), looking a
// player up (UserInfo), asking whether an identity-card number has a game account (UserInfo2),
// sending an SMS verification code (SendMsg), and the log service's test record (AliTest).
//
// Thread-safe: the handlers run on the HTTP server's workers, any number at once, and share no
// state of their own. They use the process-wide user/account service instance
// (vesk::GetInstance), the prop server client and the log service producer, which must be set
// up before the first request; a user/account service call that fails outright unwinds the
// handler, and no answer is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "admins/rsp.h"
#include "core/json.h"
#include "core/record.h"
#include "http/http.h"

namespace vesk {
class Instance;
}

namespace admins {

// The process-wide user/account service instance. Throws std::logic_error when none was set
// (a start-up fault), which unwinds the handler like a failed call.
std::shared_ptr<vesk::Instance> UserService();

// ---------------------------------------------------------------------------------------------
// Cards and props

struct OpCardReq {
  int64_t ClubID = 0;
  int64_t OpUser = 0;  // the staff member who acts ("操作人")
  int64_t Num = 0;     // number of cards
  int64_t Type = 0;    // 1 adds the cards; any other value takes them away
  static constexpr std::string_view kTypeName = "admins.OpCardReq";
  static constexpr auto fields =
      std::tuple{core::Field{"ClubID", &OpCardReq::ClubID, "clubid", core::kRequired},
                 core::Field{"OpUser", &OpCardReq::OpUser, "opuser", core::kRequired},
                 core::Field{"Num", &OpCardReq::Num, "num", core::kRequired},
                 core::Field{"Type", &OpCardReq::Type, "type", core::kRequired}};
};

using OpCardRsp = StatusRsp<"admins.OpCardRsp">;

struct PropxReq {
  uint32_t GameUserID = 0;  // the player to credit
  int64_t Number = 0;       // amount, passed to the prop server unchanged
  int32_t DataID = 0;       // prop id
  int64_t UserID = 0;       // distributor
  int64_t Region = 0;       // distributor's region
  int64_t UserStatus = 0;   // distributor's status
  static constexpr std::string_view kTypeName = "admins.PropxReq";
  static constexpr auto fields =
      std::tuple{core::Field{"GameUserID", &PropxReq::GameUserID, "game_user_id", core::kRequired},
                 core::Field{"Number", &PropxReq::Number, "number", core::kRequired},
                 core::Field{"DataID", &PropxReq::DataID, "dataid", core::kRequired},
                 core::Field{"UserID", &PropxReq::UserID, "user_id", core::kRequired},
                 core::Field{"Region", &PropxReq::Region, "region"},
                 core::Field{"UserStatus", &PropxReq::UserStatus, "user_status"}};
};

using PropxRsp = StatusRsp<"admins.PropxRsp">;

// POST "/admin/opCard": adds cards to the club's stock (type 1) or takes them away (any other
// type) with "family -opCard <club> <opuser> <signed num> ".
void OpCard(http::Context& c);
// POST "/admin/opCardV2": as OpCard, sending "lua opCard(<club>,<opuser>,<signed num>)".
void OpCardV2(http::Context& c);
// POST "/admin/propx": credits the player with the prop through the prop server, then sends
// the sale record to the log store "promoter_sale_log".
void Propx(http::Context& c);

// ---------------------------------------------------------------------------------------------
// User lookup and SMS

struct UserInfoReq {
  int64_t UserID = 0;
  static constexpr std::string_view kTypeName = "admins.UserInfoReq";
  static constexpr auto fields =
      std::tuple{core::Field{"UserID", &UserInfoReq::UserID, "userid", core::kRequired}};
};

struct UserData {
  int64_t City = 0;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  std::string DeviceCode;
  std::string NickName;
  std::string Avatar;
  static constexpr std::string_view kTypeName = "admins.UserData";
  static constexpr auto fields =
      std::tuple{core::Field{"City", &UserData::City, "city"},
                 core::Field{"AppID", &UserData::AppID, "appid"},
                 core::Field{"ChannelID", &UserData::ChannelID, "chanelid"},  // sic: one n
                 core::Field{"DeviceCode", &UserData::DeviceCode, "devicecode"},
                 core::Field{"NickName", &UserData::NickName, "nickname"},
                 core::Field{"Avatar", &UserData::Avatar, "avatar"}};
};

using UserInfoRsp = StatusDataRsp<"admins.UserInfoRsp", UserData>;

struct UserInfo2Req {
  std::string IdCard;
  static constexpr std::string_view kTypeName = "admins.UserInfo2Req";
  static constexpr auto fields =
      std::tuple{core::Field{"IdCard", &UserInfo2Req::IdCard, "idcard", core::kRequired}};
};

// The answer of UserInfo2. Data is the procedure's result as JSON; the empty text writes null.
struct IsGameUserRsp {
  int32_t Status = 0;
  std::string Msg;
  bool IsExist = false;
  core::RawJson Data;
  static constexpr std::string_view kTypeName = "admins.IsGameUserRsp";
  static constexpr auto fields =
      std::tuple{core::Field{"Status", &IsGameUserRsp::Status, "status"},
                 core::Field{"Msg", &IsGameUserRsp::Msg, "msg"},
                 core::Field{"IsExist", &IsGameUserRsp::IsExist, "is_exist"},
                 core::Field{"Data", &IsGameUserRsp::Data, "data"}};
};

struct SendMsgReq {
  int64_t Phone = 0;
  static constexpr std::string_view kTypeName = "admins.SendMsgReq";
  static constexpr auto fields =
      std::tuple{core::Field{"Phone", &SendMsgReq::Phone, "phone", core::kRequired}};
};

struct MsgData {
  std::string Code;  // empty unless the SMS was sent
  static constexpr std::string_view kTypeName = "admins.MsgData";
  static constexpr auto fields = std::tuple{core::Field{"Code", &MsgData::Code, "code"}};
};

using SendMsgRsp = StatusDataRsp<"admins.SendMsgRsp", MsgData>;

// `avatar` with every occurrence of `old_domain` replaced by `new_domain`, left to right and
// without overlaps; unchanged when `old_domain` is empty.
std::string ReplaceAvatarDomain(std::string_view avatar, std::string_view old_domain,
                                std::string_view new_domain);

// Whether the procedure result `json` reads as a list of at least one row whose members "id"
// and "name" (matched without regard to ASCII case) are texts or null where present.
bool HasUserRows(std::string_view json);

// True when the decimal text of `phone` is a mobile number: eleven digits, the first 1, the
// second 3 to 9.
bool IsMobileNumber(int64_t phone);

// POST "/admin/userInfo": the player's application, channel, city, device, nickname and avatar
// (on the new image domain).
void UserInfo(http::Context& c);
// POST "/admin/userInfo2": whether the identity-card number has a game account, through the
// stored procedure "p_web_GetUserInfo".
void UserInfo2(http::Context& c);
// POST "/admin/sendMsg": sends a four-digit verification code by SMS and answers it.
void SendMsg(http::Context& c);
// POST "/admin/alitest": sends one test record to the log store "promoter_game_room_logs" through
// a newly started producer; answers HTTP 200 with an empty body.
void AliTest(http::Context& c);

}  // namespace admins
