// POST "/admin/createClub": creates a club on behalf of a player.
#include "admins/create.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "admins/admins.h"
#include "badwords/badwords.h"
#include "clients/vesk/vesk.h"
#include "config/config.h"
#include "core/ascii.h"
#include "core/logs.h"
#include "core/text.h"
#include "store/models/models.h"
#include "tools/comon.h"

namespace admins {

std::string CreateReq::Param() const {
  if (std::string word = badwords::HasBadWord(ClubName); !word.empty()) {
    return text::Sprintf("含有敏感词汇[%s],请重新命名", word);
  }
  return {};
}

namespace {

// Brand 3 also refuses names containing a word of the configured second list.
core::Error CheckSecondList(const std::string& name) {
  if (config::GetBrand().ID != 3) return {};
  const std::vector<std::string> found = tools::SensitiveWords(name, config::GetSensitiveWords());
  if (found.empty()) return {};
  return core::Error::New(text::Sprintf("含有敏感字符[%s],请重新命名", core::Join(found, ",")));
}

core::Error CheckLimits(const models::ClubCreation& creation, const CreateReq& req) {
  const bool team = req.Union == 1;
  const int64_t limit = team ? kMaxTeamMatches : kMaxFriendsCircles;
  const auto userid = static_cast<uint32_t>(req.UserID);
  if (creation.ManagedClubs(userid, req.Union) >= limit) {
    return core::Error::New(text::Sprintf(
        team ? "抱歉最多只能创建%d个创建团队赛！" : "抱歉最多只能创建%d个创建亲友圈！", limit));
  }
  if (creation.Memberships(userid, req.Union) >= 1) {
    static const core::Error kTeamMember = core::Error::New("请先退出其它团队赛再创建团队赛");
    static const core::Error kCircleMember = core::Error::New("请先退出其它亲友圈再创建亲友圈");
    return team ? kTeamMember : kCircleMember;
  }
  return {};
}

// Whether the name is text: well-formed UTF-8 without control characters (C0, DEL).
bool IsText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
      if (c0 < 0x20 || c0 == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c0 >= 0xC2 && c0 <= 0xDF) {
      n = 2;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
      n = 3;
      if (c0 == 0xE0) lo = 0xA0;  // overlong
      if (c0 == 0xED) hi = 0x9F;  // surrogates
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
      n = 4;
      if (c0 == 0xF0) lo = 0x90;  // overlong
      if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

// The player as the user/account service knows it. Not checked: an unknown player has zero
// application, channel and city, and the club is created all the same.
vesk::User LookUp(int64_t userid) { return vesk::LookUpUser(static_cast<uint64_t>(userid)); }

// The steps after binding; the new club's id, or the error of the step that failed.
core::Result<int64_t> CreateFor(const CreateReq& req) {
  static const core::Error kNotCreated = core::Error::New("创建失败！");
  if (std::string refused = req.Param(); !refused.empty()) {
    return core::Error::New(std::move(refused));
  }
  if (core::Error err = CheckSecondList(req.ClubName)) return err;
  // The counts and the insert under the player's lock, so that parallel requests keep the limit.
  const core::Result<models::ClubCreation> creation =
      models::BeginClubCreation(static_cast<uint32_t>(req.UserID));
  if (!creation) return kNotCreated;
  if (core::Error err = CheckLimits(*creation, req)) return err;
  const vesk::User user = LookUp(req.UserID);
  models::ClubFriends club;
  club.Managegameuserid = static_cast<uint32_t>(req.UserID);
  club.Name = req.ClubName;
  club.Appid = static_cast<int32_t>(user.AppID);
  club.Channelid = static_cast<int32_t>(user.ChannelID);
  club.Region = std::to_string(user.City);
  club.Type = 1;
  club.Clubcate = 0;
  club.Ruleopened = 1;
  club.Maxmanagecount = 0;
  club.Showroomindex = 0;
  club.Union = req.Union;
  const core::Result<int64_t> id = creation->Create(club);
  if (!id.has_value() || id.value() <= 0) return kNotCreated;
  return id.value();
}

}  // namespace

void Create(http::Context& c) {
  CreateReq req;
  CreateRsp rsp = Succeeded<CreateRsp>(kCreated);
  AnswerStep answer(c, rsp, [&] { logs::Debugf("ServiceUserCreate: body: %#v", &req); });

  // A user id is 32 bits unsigned and a name is text; anything else creates nothing.
  if (c.Bind(req) || req.UserID < 0 || req.UserID > UINT32_MAX || !IsText(req.ClubName)) {
    return FailParams(rsp);
  }
  core::Result<int64_t> club = CreateFor(req);
  if (!club) return Fail(rsp, club.error());
  rsp.Data.ClubID = club.value();
}

}  // namespace admins
