// Answer records of routes whose handlers have not landed in this tree yet, declared as their
// handlers declare them, so the document describes every route of the table meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.h"
#include "core/record.h"

namespace admins {

#if !__has_include("admins/create.h")
// Declares plain answer records, each pairing its members with lowercase keys through a static
// `fields` tuple of core::Field entries. A group is compiled only while the preprocessor cannot
// find the matching admins header; once it can, the definitions here drop out and cannot clash
// with those of that header. An answer with a structured payload nests a second record as its
// `Data`, so the payload type has to be declared first. The records hold no logic: code that walks
// `fields` sees just what the tuple lists, so a new member needs an entry there too.
struct CreateData {
  int64_t ClubID = 0;
  static constexpr std::string_view kTypeName = "admins.CreateData";
  // The tuple has to stay below the members it points to: a static member's initializer is not a
  // complete-class context, so it sees only names declared above it.
  static constexpr auto fields = std::tuple{core::Field{"ClubID", &CreateData::ClubID, "clubid"}};
};
struct CreateRsp {
  int32_t Status = 0;
  std::string Msg;
  CreateData Data;
  static constexpr std::string_view kTypeName = "admins.CreateRsp";
  static constexpr auto fields = std::tuple{core::Field{"Status", &CreateRsp::Status, "status"},
                                            core::Field{"Msg", &CreateRsp::Msg, "msg"},
                                            core::Field{"Data", &CreateRsp::Data, "data"}};
};
#endif

#if !__has_include("admins/dissolve.h")
struct DissolveRsp {
  int32_t Status = 0;
  std::string Msg;
  static constexpr std::string_view kTypeName = "admins.DissolveRsp";
  static constexpr auto fields = std::tuple{core::Field{"Status", &DissolveRsp::Status, "status"},
                                            core::Field{"Msg", &DissolveRsp::Msg, "msg"}};
};
// Shares its guard with DissolveRsp, so both vanish together as soon as admins/dissolve.h is
// found; that header then has to supply both.
struct CancelopRsp {
  int32_t Status = 0;
  std::string Msg;
  static constexpr std::string_view kTypeName = "admins.CancelopRsp";
  static constexpr auto fields = std::tuple{core::Field{"Status", &CancelopRsp::Status, "status"},
                                            core::Field{"Msg", &CancelopRsp::Msg, "msg"}};
};
#endif

#if !__has_include("admins/cards.h")
// One guard covers the records from here to SendMsgRsp, so a header named admins/cards.h replaces
// the whole group, not single records.
struct OpCardRsp {
  int32_t Status = 0;
  std::string Msg;
  static constexpr std::string_view kTypeName = "admins.OpCardRsp";
  static constexpr auto fields = std::tuple{core::Field{"Status", &OpCardRsp::Status, "status"},
                                            core::Field{"Msg", &OpCardRsp::Msg, "msg"}};
};
struct PropxRsp {
  int32_t Status = 0;
  std::string Msg;
  static constexpr std::string_view kTypeName = "admins.PropxRsp";
  static constexpr auto fields = std::tuple{core::Field{"Status", &PropxRsp::Status, "status"},
                                            core::Field{"Msg", &PropxRsp::Msg, "msg"}};
};
struct UserData {
  int64_t City = 0;
  // Unsigned, unlike City: the full range up to 2^64 - 1 fits, but no negative value does.
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  std::string DeviceCode;
  std::string NickName;
  std::string Avatar;
  static constexpr std::string_view kTypeName = "admins.UserData";
  static constexpr auto fields =
      std::tuple{core::Field{"City", &UserData::City, "city"},
                 core::Field{"AppID", &UserData::AppID, "appid"},
                 core::Field{"ChannelID", &UserData::ChannelID, "chanelid"},
                 core::Field{"DeviceCode", &UserData::DeviceCode, "devicecode"},
                 core::Field{"NickName", &UserData::NickName, "nickname"},
                 core::Field{"Avatar", &UserData::Avatar, "avatar"}};
};
struct UserInfoRsp {
  int32_t Status = 0;
  std::string Msg;
  UserData Data;
  static constexpr std::string_view kTypeName = "admins.UserInfoRsp";
  static constexpr auto fields = std::tuple{core::Field{"Status", &UserInfoRsp::Status, "status"},
                                            core::Field{"Msg", &UserInfoRsp::Msg, "msg"},
                                            core::Field{"Data", &UserInfoRsp::Data, "data"}};
};
struct IsGameUserRsp {
  int32_t Status = 0;
  std::string Msg;
  bool IsExist = false;
  // A core::RawJson instead of a nested record, so no inner field table describes this payload,
  // unlike `Data` in UserInfoRsp.
  core::RawJson Data;
  static constexpr std::string_view kTypeName = "admins.IsGameUserRsp";
  // Keys are literals, not derived from the member names: IsExist goes by "is_exist", with an
  // underscore, so renaming a member leaves its key as it was.
  static constexpr auto fields =
      std::tuple{core::Field{"Status", &IsGameUserRsp::Status, "status"},
                 core::Field{"Msg", &IsGameUserRsp::Msg, "msg"},
                 core::Field{"IsExist", &IsGameUserRsp::IsExist, "is_exist"},
                 core::Field{"Data", &IsGameUserRsp::Data, "data"}};
};
struct MsgData {
  std::string Code;
  static constexpr std::string_view kTypeName = "admins.MsgData";
  static constexpr auto fields = std::tuple{core::Field{"Code", &MsgData::Code, "code"}};
};
struct SendMsgRsp {
  int32_t Status = 0;
  std::string Msg;
  MsgData Data;
  static constexpr std::string_view kTypeName = "admins.SendMsgRsp";
  static constexpr auto fields = std::tuple{core::Field{"Status", &SendMsgRsp::Status, "status"},
                                            core::Field{"Msg", &SendMsgRsp::Msg, "msg"},
                                            core::Field{"Data", &SendMsgRsp::Data, "data"}};
};
#endif

}  // namespace admins
