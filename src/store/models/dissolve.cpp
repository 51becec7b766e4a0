// Club dissolution: one transaction that removes a club and gives its room cards back to the
// manager.
#include <map>
#include <string>
#include <vector>

#include "clients/kafka/kafka.h"
#include "clients/pb/user.h"
#include "clients/propsrv/propsrv.h"
#include "config/config.h"
#include "core/logs.h"
#include "core/text.h"
#include "store/models/internal.h"
#include "store/models/models.h"

namespace models {

namespace {

// Two blanks before LIMIT, as the statement has always been written.
constexpr std::string_view kLockClub =
    "select `card_number`, `freeze_card`, `id`, `manage_game_user_id` from club_friends WHERE "
    "`id` = ? and `union` = ?  LIMIT 1  FOR UPDATE";
constexpr std::string_view kCountPreAuthorised =
    "select count(*) from `pre_authorization_game` where `friendid` = ? ";
constexpr std::string_view kDeleteMembers =
    "delete from club_member_friends where `club_friends_id` = ? ";
constexpr std::string_view kDeleteClubRow = "delete from club_friends where `id` = ? ";
constexpr std::string_view kDeleteTags = "delete from `t_group_tags` where `FriendID` = ? ";

// The prop id of room cards.
constexpr int32_t kRoomCards = 258;

const core::Error kNoSuchClub = core::Error::New("亲友圈ID错误");
const core::Error kFrozenCardsPending = core::Error::New("存在未解锁的房卡，请在24小时后解散");
const core::Error kCardsNotReturned = core::Error::New("退卡失败请稍后重试");

}  // namespace

std::string OpCardEvent(int64_t clubid, uint32_t manager, int64_t cards) {
  // Members in ascending order of their names, every value a JSON string of decimal digits (so
  // nothing needs escaping), no blanks.
  return text::Sprintf(R"({"club_friends_id":"%d","game_user_id":"%d","manage_game_user_id":"%d",)"
                       R"("prop_after":"0","prop_before":"%d","prop_value":"%d","type":"6"})",
                       clubid, manager, manager, cards, cards);
}

core::Error DissClubFriendsTx(ClubFriends& club, uint32_t clubid, int8_t kind) {
  const db::Database& database = internal::DB();
  if (!database.DB) return db::ErrClosed;
  auto begun = database.DB->Begin();
  if (!begun) return begun.error();
  db::Tx& tx = begun.value();

  // Locks the club's row until the transaction ends: a second dissolution of the club waits
  // here and then finds no row.
  if (auto err = tx.QueryRow(kLockClub, clubid, kind)
                     .Scan(&club.Cardnumber, &club.Freezecard, &club.ID, &club.Managegameuserid);
      err && !err.Is(db::ErrNoRows)) {
    logs::Errorf(
        "DissClubFriendsTx: select `card_number`, `freeze_card`, `id` from club_friends WHERE id "
        "= ?  and `union` = ?  LIMIT 1  FOR UPDATE  club:%d   err:%v ",
        clubid, err);
    (void)tx.Rollback();
    return err;
  }
  if (club.ID <= 0) {
    (void)tx.Rollback();
    return kNoSuchClub;
  }

  // Frozen cards tied to pre-authorised games that are still pending.
  if (!config::GetFreeCard() && club.Freezecard > 0) {
    int64_t pending = 0;
    if (auto err = tx.QueryRow(kCountPreAuthorised, club.ID).Scan(&pending)) {
      logs::Errorf(
          "DissClubFriendsTx: select count(*) from `pre_authorization_game` where `friendid` = ? "
          "club:%d err:%v ",
          club.ID, err);
      (void)tx.Rollback();
      return err;
    }
    if (pending > 0) {
      (void)tx.Rollback();
      return kFrozenCardsPending;
    }
  }

  const struct {
    std::string_view statement;
    std::string_view log_format;
  } deletes[] = {
      {kDeleteMembers,
       "DissClubFriendsTx: delete from club_member_friends where `club_friends_id` = ? club:%d "
       "err:%v "},
      {kDeleteClubRow,
       "DissClubFriendsTx: delete from club_friends where `id` = ? club:%d err:%v "},
      {kDeleteTags,
       "DissClubFriendsTx: delete from `t_group_tags` where `FriendID` = ? club:%d err:%v "},
  };
  for (const auto& d : deletes) {
    if (auto r = tx.Exec(d.statement, club.ID); !r) {
      logs::Errorf(d.log_format, club.ID, r.error());
      (void)tx.Rollback();
      return r.error();
    }
  }

  // The cards go back to the manager before the commit, holding the row lock for as long as the
  // prop server takes (at most its request time-out).
  const bool cards_returned = !config::GetFreeCard();
  if (cards_returned) {
    pb::User manager;
    manager.ID = club.Managegameuserid;
    const std::map<int32_t, int64_t> props{{kRoomCards, club.Cardnumber}};
    static const std::vector<std::string> kExt{"dissolve"};
    if (!propsrv::OpDataXX(manager, "club", props, kExt, 0)) {
      logs::Errorf("g.OpDataX fali dissolve userid:%d awards:%v ", club.Managegameuserid, props);
      (void)tx.Rollback();
      return kCardsNotReturned;
    }
    // Bounded; a failure is the publisher's to log, the dissolution goes on.
    kafka::SendMessage(config::GetKafka().TopicOpCard,
                       OpCardEvent(club.ID, club.Managegameuserid, club.Cardnumber));
  }

  if (auto err = tx.Commit()) {
    if (cards_returned) {
      // The cards are back with the manager and the event is out, but the club remains: this
      // line is what lets the double credit be found and taken back.
      logs::Errorf(
          "DissClubFriendsTx: commit failed after the cards were returned and the event "
          "published, club:%d manager:%d cards:%d err:%v ",
          club.ID, club.Managegameuserid, club.Cardnumber, err);
    }
    // The failed commit has ended the transaction: this gives ErrTxDone, the error callers see.
    core::Error done = tx.Rollback();
    return done ? done : err;
  }
  return {};
}

}  // namespace models
