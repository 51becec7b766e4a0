// The records of the user/account service client: its settings (`Option`), the player
// (`User`, with its login data), a prop change that OpDataX reports (`DataValue`), and the
// failure that an entry without an error result throws (`CallFailure`). Value types.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/record.h"

namespace vesk {

// The client settings (YAML and JSON keys are the same).
struct Option {
  std::string IP;
  int64_t Port = 0;
  std::string AppID;
  std::string AuthKey;
  int64_t SlowLimit = 0;    // ms; a call taking at least this long prints a warning; <= 0: off
  int64_t MaxPoolSize = 0;  // accepted and kept; the VESK pool has no size limit
  int64_t MaxConcurrentRequests = 0;  // in flight at once and request queue capacity; < 1: 51200
  int64_t RetryInterval = 0;          // ms to wait after a failed reconnection; 0: 500
  int64_t RetryCount = 0;             // most reconnection retries for one call; 0: 10
  static constexpr std::string_view kTypeName = "veskclient.Option";
  static constexpr auto fields =
      std::tuple{core::Field{"IP", &Option::IP, "ip"},
                 core::Field{"Port", &Option::Port, "port"},
                 core::Field{"AppID", &Option::AppID, "appid"},
                 core::Field{"AuthKey", &Option::AuthKey, "authkey", core::kSecret},
                 core::Field{"SlowLimit", &Option::SlowLimit, "slow_limit"},
                 core::Field{"MaxPoolSize", &Option::MaxPoolSize, "max_pool_size"},
                 core::Field{"MaxConcurrentRequests", &Option::MaxConcurrentRequests,
                             "max_concurrent_requests"},
                 core::Field{"RetryInterval", &Option::RetryInterval, "retry_interval"},
                 core::Field{"RetryCount", &Option::RetryCount, "retry_count"}};
};

struct UserLoginData {
  int64_t Result = 0;
  std::string Msg;
  uint64_t ID = 0;
  int64_t IPValue = 0;
  std::string IP;
  int64_t LoginServer = 0;
  int64_t HallServer = 0;
  std::string Session;
  std::string Version;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  int64_t Client = 0;
  static constexpr std::string_view kTypeName = "veskclient.UserLoginData";
  static constexpr auto fields =
      std::tuple{core::Field{"Result", &UserLoginData::Result, "result"},
                 core::Field{"Msg", &UserLoginData::Msg, "msg"},
                 core::Field{"ID", &UserLoginData::ID, "id"},
                 core::Field{"IPValue", &UserLoginData::IPValue, "ipvalue"},
                 core::Field{"IP", &UserLoginData::IP, "ip"},
                 core::Field{"LoginServer", &UserLoginData::LoginServer, "loginserver"},
                 core::Field{"HallServer", &UserLoginData::HallServer, "hallserver"},
                 core::Field{"Session", &UserLoginData::Session, "session"},
                 core::Field{"Version", &UserLoginData::Version, "version"},
                 core::Field{"AppID", &UserLoginData::AppID, "app"},
                 core::Field{"ChannelID", &UserLoginData::ChannelID, "channel"},
                 core::Field{"Client", &UserLoginData::Client, "client"}};
};

// A player as UserInfoNoLoginData answers it (JSON). ID 0: the player does not exist.
struct User {
  int64_t Result = 0;
  std::string Msg;
  uint64_t BrandID = 0;
  uint64_t ID = 0;
  std::string UserName;
  std::string NickName;
  int8_t HasBankPass = 0;
  int64_t Money = 0;
  int64_t BankMoney = 0;
  int64_t XZMoney = 0;
  int64_t Ingot = 0;
  int64_t Prestige = 0;
  int64_t Cloth = 0;
  int8_t Sex = 0;
  int64_t UserType = 0;
  int64_t AvatarID = 0;
  int64_t UserState = 0;
  std::string LastLoginIP;
  std::string LastLoginOutTime;
  std::string BindMac;
  int64_t UserFrom = 0;
  std::string AvatarImg;
  std::string DeviceCode;
  int8_t IsTolva = 0;
  std::string RegPlatform;
  std::string RegGame;
  std::string ClosureCause;
  std::string ClosureTime;
  std::string ClosureExpire;
  uint64_t DBBrandID = 0;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  std::string AliID;
  int64_t AliType = 0;
  std::string RegDate;
  std::string RegIP;
  std::string IDCard;
  std::string MobilePhone;
  std::string RealName;
  std::string FirstMobilePhone;
  std::string Source;
  int64_t VipValue = 0;
  std::string VipEndTime;
  int64_t City = 0;
  int64_t LockRoomID = 0;
  int64_t JoinRoomCount = 0;
  int64_t Ping = 0;
  std::shared_ptr<UserLoginData> LoginData;
  static constexpr std::string_view kTypeName = "veskclient.User";
  static constexpr auto fields =
      std::tuple{core::Field{"Result", &User::Result, "result"},
                 core::Field{"Msg", &User::Msg, "msg"},
                 core::Field{"BrandID", &User::BrandID, "brandid"},
                 core::Field{"ID", &User::ID, "id"},
                 core::Field{"UserName", &User::UserName, "username"},
                 core::Field{"NickName", &User::NickName, "nick"},
                 core::Field{"HasBankPass", &User::HasBankPass, "hasbankpass"},
                 core::Field{"Money", &User::Money, "money"},
                 core::Field{"BankMoney", &User::BankMoney, "bankmoney"},
                 core::Field{"XZMoney", &User::XZMoney, "xzmoney"},
                 core::Field{"Ingot", &User::Ingot, "lottery"},
                 core::Field{"Prestige", &User::Prestige, "prestige"},
                 core::Field{"Cloth", &User::Cloth, "cloth"},
                 core::Field{"Sex", &User::Sex, "gender"},
                 core::Field{"UserType", &User::UserType, "usertype"},
                 core::Field{"AvatarID", &User::AvatarID, "avatar"},
                 core::Field{"UserState", &User::UserState, "userstate"},
                 core::Field{"LastLoginIP", &User::LastLoginIP, "lastloginip"},
                 core::Field{"LastLoginOutTime", &User::LastLoginOutTime, "lastloginouttime"},
                 core::Field{"BindMac", &User::BindMac, "bindmac"},
                 core::Field{"UserFrom", &User::UserFrom, "from"},
                 core::Field{"AvatarImg", &User::AvatarImg, "customface"},
                 core::Field{"DeviceCode", &User::DeviceCode, "devicecode"},
                 core::Field{"IsTolva", &User::IsTolva, "is_tolva"},
                 core::Field{"RegPlatform", &User::RegPlatform, "regplatform"},
                 core::Field{"RegGame", &User::RegGame, "reggame"},
                 core::Field{"ClosureCause", &User::ClosureCause, "closure_cause"},
                 core::Field{"ClosureTime", &User::ClosureTime, "closure_time"},
                 core::Field{"ClosureExpire", &User::ClosureExpire, "closure_expire"},
                 core::Field{"DBBrandID", &User::DBBrandID, "db_brand_id"},
                 core::Field{"AppID", &User::AppID, "appid"},
                 core::Field{"ChannelID", &User::ChannelID, "channelid"},
                 core::Field{"AliID", &User::AliID, "aliid"},
                 core::Field{"AliType", &User::AliType, "alitype"},
                 core::Field{"RegDate", &User::RegDate, "regdate"},
                 core::Field{"RegIP", &User::RegIP, "regip"},
                 core::Field{"IDCard", &User::IDCard, "idcard"},
                 core::Field{"MobilePhone", &User::MobilePhone, "mobilephone"},
                 core::Field{"RealName", &User::RealName, "realname"},
                 core::Field{"FirstMobilePhone", &User::FirstMobilePhone, "firstmobilephone"},
                 core::Field{"Source", &User::Source, "source"},
                 core::Field{"VipValue", &User::VipValue, "vipvalue"},
                 core::Field{"VipEndTime", &User::VipEndTime, "vipendtime"},
                 core::Field{"City", &User::City, "city"},
                 core::Field{"LockRoomID", &User::LockRoomID, "lockroomid"},
                 core::Field{"JoinRoomCount", &User::JoinRoomCount, "joinroomcount"},
                 core::Field{"Ping", &User::Ping, "ping"},
                 core::Field{"LoginData", &User::LoginData, "LoginData"}};
};

// Decodes a JSON text into `user` the way the service's peers expect: members matched to keys
// without regard to case, unknown members ignored, null leaving a field as it is. A text that
// is not JSON decodes nothing; a member of the wrong type is skipped and reported, the others
// are still decoded. Returns the first problem, or an empty error.
core::Error DecodeUser(std::string_view json, User& user);

// One prop change that OpDataX reports.
struct DataValue {
  int64_t Before = 0;
  int64_t Value = 0;
  int64_t After = 0;
  static constexpr std::string_view kTypeName = "veskclient.DataValue";
  static constexpr auto fields = std::tuple{core::Field{"Before", &DataValue::Before, "Before"},
                                            core::Field{"Value", &DataValue::Value, "Value"},
                                            core::Field{"After", &DataValue::After, "After"}};
};

// Thrown by an entry without an error result when the call fails outright.
class CallFailure : public std::runtime_error {
 public:
  explicit CallFailure(core::Error err) : std::runtime_error(err.Text()), error_(std::move(err)) {}
  const core::Error& error() const { return error_; }

 private:
  core::Error error_;
};

}  // namespace vesk
