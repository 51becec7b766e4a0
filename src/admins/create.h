// Club creation on behalf of a player: a friends' circle ("亲友圈", the default) or a team match
// ("团队赛", union 1).
//
// The name is checked against the sensitive-word dictionary (and, under brand 3, against the
// configured `sensitive_words`); a player manages at most 1 open team match or 3 open friends'
// circles and may belong to no other open club of the kind; the player's application, channel
// and city come from the user/account service; the club is inserted by models::CreateClub,
// which skips reserved club numbers under brand 2.
//
// A "userid" outside 0..4294967295, or a name that is not text (control characters, DEL, bytes
// that are not UTF-8), answers "参数错误" before anything is looked up.
//
// Thread-safe: the handler runs on the HTTP server's workers, any number at once, and shares no
// state of its own. The counts and the insert run under the player's creation lock
// (models::BeginClubCreation), so requests for one player at once, on any instance, keep the
// limits; one that waits past the lock's bound answers "创建失败！". The user/account service
// instance (vesk::GetInstance) must be set before the first request; a call to it that fails
// outright unwinds the handler and no answer is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "admins/rsp.h"
#include "core/record.h"
#include "http/http.h"

namespace admins {

inline constexpr std::string_view kCreated = "创建成功！";

struct CreateReq {
  std::string ClubName;
  int64_t UserID = 0;  // the player who will manage the club
  int8_t Union = 0;    // 1 team match; anything else a friends' circle

  // "含有敏感词汇[%s],请重新命名" with the dictionary word the name contains; else "".
  std::string Param() const;

  static constexpr std::string_view kTypeName = "admins.CreateReq";
  static constexpr auto fields =
      std::tuple{core::Field{"ClubName", &CreateReq::ClubName, "clubname", core::kRequired},
                 core::Field{"UserID", &CreateReq::UserID, "userid"},
                 core::Field{"Union", &CreateReq::Union, "union"}};
};

struct CreateData {
  int64_t ClubID = 0;  // the new club; 0 unless creation succeeded
  static constexpr std::string_view kTypeName = "admins.CreateData";
  static constexpr auto fields = std::tuple{core::Field{"ClubID", &CreateData::ClubID, "clubid"}};
};

using CreateRsp = StatusDataRsp<"admins.CreateRsp", CreateData>;  // data in every answer

// The most open clubs of a kind that one player may manage.
inline constexpr int64_t kMaxTeamMatches = 1;
inline constexpr int64_t kMaxFriendsCircles = 3;

// POST "/admin/createClub": "创建成功！" with "data" {"clubid": the new id}.
void Create(http::Context& c);

}  // namespace admins
