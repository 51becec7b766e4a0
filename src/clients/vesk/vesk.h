// The user/account service client ("vesk"): one process-wide `Instance` holding one full-duplex
// Hprose connection (clients/vesk/transport.h), the request signer, the call handler (renewal of
// the connection with retries, the slow-call warning, concurrency counters) and the method table
// `VeskAPIs`, whose entries are the service's remote methods. `VESK` is a per-use handle with the
// typed calls the admin handlers use.
//
// Failures: the generic call by name returns a core::Result. The typed entries have no error
// result, as the service defines them: a call that fails outright (time-out, lost connection, an
// "E" reply, an answer of the wrong shape) throws CallFailure, which unwinds the caller.
//
// Thread contract: Instance and VeskAPIs are thread-safe; a VESK is used by one thread at a time.
// Lifetime: an Instance owns its connection and the connection's two threads; destroying it
// closes the connection and joins them. VeskAPIs and every VESK of an Instance must not outlive
// it. The AuthKey is used only inside the signature: it is never sent, printed or logged.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/hprose/hprose.h"
#include "core/error.h"
#include "core/record.h"

namespace vesk {

class FullDuplexTCPClient;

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

// The signature prefix of a request: AppID "|" time "|" md5hex(AppID "&" time "&" AuthKey).
std::string SignaturePrefix(std::string_view app_id, int64_t unix_time, std::string_view auth_key);

class Instance;

// The method table: one entry per remote method, named as the method. Typed entries for the
// four the service uses; every entry (these four included) is also callable by name.
class VeskAPIs {
 public:
  static constexpr std::array<std::string_view, 63> kEntries = {
      "Test",
      "UserInfo",
      "UserInfoNoLoginData",
      "UserInfoWithoutCache",
      "UserToken",
      "SetUserInfo",
      "SetUserApp",
      "SetDevicecode",
      "SetUserTireTime",
      "RealAuth",
      "IsRegistered",
      "Activate",
      "Register",
      "RegisterGuest",
      "Password",
      "PasswordByOld",
      "GetAccounts",
      "AddAccount",
      "DelAccount",
      "BanAllAccounts",
      "BanAccount",
      "UnbanAllAccounts",
      "UnbanAccount",
      "Username",
      "AddUserRelation",
      "GuestLogin",
      "GetProp",
      "OpDataX",
      "GetEffortEx",
      "Kick",
      "Dissolve",
      "LockUser",
      "UnlockUser",
      "CmdMsg",
      "SysMsg",
      "SmsCaptcha",
      "MLuaCMD",
      "RoomShell",
      "SAFPhone",
      "RemoveSAFPhone",
      "RiskLevelPhone",
      "ProcessRiskPhoneUser",
      "QueryDangerPhone",
      "ProcessDangerPhone",
      "LuaCMD",
      "InsertPromotionData",
      "UpdatePromotionData",
      "Procedure",
      "HasBadWord",
      "RemoveBadWord",
      "WriteKafka",
      "InsertSLS",
      "IPInfoJSON",
      "AesEncrypt",
      "AesDecrypt",
      "AesEncryptStr",
      "AesDecryptStr",
      "Maintain",
      "GetPkgGameNames",
      "GetClubOnlineUsers",
      "GetClubOnlineUserWithLogoutTime",
      "SystemUserCount",
      "PingIP",
  };

  // A user id (any value) → the User record as JSON text.
  std::string UserInfoNoLoginData(const hprose::Value& uid) const;
  // Phone number and code → the answer map ("success", "msg").
  std::map<std::string, hprose::Value> SmsCaptcha(const std::string& phone,
                                                  const std::string& code) const;
  // A command map → (code, message); code 0 means success.
  std::pair<int64_t, std::string> LuaCMD(const std::map<std::string, std::string>& cmd) const;
  // A stored procedure and its arguments → its one result, as the service sent it.
  hprose::Value Procedure(const std::string& name, const hprose::List& args) const;

  // Calls the entry `name` (one of kEntries) with `args`. An entry with more than one result
  // gives them as one list. For OpDataX the first argument is the client info text, which goes
  // into the signature prefix instead of the argument list.
  core::Result<hprose::Value> Call(std::string_view name, hprose::List args) const;

  static bool HasEntry(std::string_view name);

 private:
  friend class Instance;
  explicit VeskAPIs(Instance* instance) : instance_(instance) {}
  Instance* instance_;
};

// A per-use handle: the table, the client info of OpDataX, and what the last call left.
class VESK {
 public:
  explicit VESK(const VeskAPIs* api) : api_(api) {}

  std::string Msg;                             // the last message a call left
  std::map<int64_t, DataValue> LastOpDataRet;  // filled by OpDataX

  // Clears clientInfo, Msg and LastOpDataRet.
  void Reset();
  // clientInfo = "|a|b|c".
  void SetClientInfo(int64_t a, int64_t b, int64_t c);
  const std::string& ClientInfo() const { return clientInfo_; }
  const VeskAPIs* API() const { return api_; }

  // The player; ID 0 when unknown. A text that is not a User writes "Json Decode[%s] Error:%s"
  // to standard error, and the record keeps what was decoded.
  User UserInfoNoLoginData(uint64_t uid);
  // True only when the answer holds exactly two entries and "success" is true; otherwise a text
  // under "msg" goes to Msg.
  bool SmsCaptcha(const std::string& phone, const std::string& code);
  // The message (also left in Msg), and true when the code is 0.
  std::pair<std::string, bool> LuaCMD(const std::map<std::string, std::string>& cmd);
  hprose::Value Procedure(const std::string& name, const hprose::List& args);
  // Changes a player's props; true on the text answer "ok", whose map goes to LastOpDataRet.
  bool OpDataX(int64_t optype, uint64_t uid, const std::map<int64_t, int64_t>& props,
               std::vector<int64_t> flags = {}, std::vector<std::string> ext = {});

 private:
  const VeskAPIs* api_;
  std::string clientInfo_;
};

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const VeskAPIs& API() const { return api_; }
  std::unique_ptr<VESK> NewClient() const { return std::make_unique<VESK>(&api_); }
  // A VESK from the pool (a new one when the pool is empty); it is not reset.
  std::unique_ptr<VESK> GetClient();
  void PutClient(std::unique_ptr<VESK> client);
  const Option& GetOption() const { return option_; }
  int64_t GetConcurrent() const { return cur_concurrent_.load(); }
  int64_t GetMaxConcurrent() const { return max_concurrent_.load(); }

  // The call handler around one remote call: counters, renewal and retries, slow warning.
  // `client_info` goes into the signature prefix.
  core::Result<hprose::Value> Invoke(std::string_view name, const hprose::List& args,
                                     std::string_view client_info = {});

  // The connection, for tests and tools (time-outs, in-flight count).
  FullDuplexTCPClient& Transport() { return *client_; }

 private:
  friend core::Result<std::shared_ptr<Instance>> NewInstance(Option& option);
  explicit Instance(const Option& option);
  core::Result<hprose::Value> RemoteCall(std::string_view name, const hprose::List& args,
                                         std::string_view client_info);

  class RWLock;
  Option option_;
  VeskAPIs api_;
  std::unique_ptr<FullDuplexTCPClient> client_;
  std::unique_ptr<RWLock> rmu_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<VESK>> pool_;
  std::atomic<int64_t> cur_concurrent_{0};
  std::atomic<int64_t> max_concurrent_{0};
};

// Applies the defaults (written back into `option`), connects, and binds the table. The error
// is the connection's ("dial tcp4 127.0.0.1:9: connect: connection refused").
core::Result<std::shared_ptr<Instance>> NewInstance(Option& option);

// The process-wide instance made at start-up; null until set.
void SetInstance(std::shared_ptr<Instance> instance);
std::shared_ptr<Instance> GetInstance();

}  // namespace vesk
