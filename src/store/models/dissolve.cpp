// Club dissolution: one transaction that removes a club and gives its room cards back to the
// manager.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clients/kafka/kafka.h"
#include "clients/pb/user.h"
#include "clients/propsrv/propsrv.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/logs.h"
#include "core/request_scope.h"
#include "core/text.h"
#include "store/models/internal.h"
#include "store/models/journal.h"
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
// After a commit that reported an error: whether the club row is still there. The shared lock
// waits for a transaction still holding the row (its commit may yet land).
constexpr std::string_view kClubStillThere =
    "select count(*) from club_friends where `id` = ?  LOCK IN SHARE MODE";
constexpr std::string_view kClubOfKind =
    "select count(*) from club_friends WHERE `id` = ? and `union` = ? ";
constexpr std::string_view kLockClubById =
    "select count(*) from club_friends WHERE `id` = ? FOR UPDATE";

// The prop id of room cards.
constexpr int32_t kRoomCards = 258;

const core::Error kFrozenCardsPending = core::Error::New("存在未解锁的房卡，请在24小时后解散");
const core::Error kCardsNotReturned = core::Error::New("退卡失败请稍后重试");

// The dissolutions between the stop check and their end, by club; the stop flag.
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<int64_t, int> clubs;  // club -> attempts of this process
  uint64_t unconfirmed = 0;
};

InFlight& Flight() {
  static InFlight f;
  return f;
}

// Holds a dissolution's place among those the stop waits for.
class FlightGuard {
 public:
  explicit FlightGuard(int64_t club) : club_(club) {}
  ~FlightGuard() {
    if (!held_) return;
    InFlight& f = Flight();
    std::lock_guard lk(f.mu);
    if (--f.clubs[club_] == 0) f.clubs.erase(club_);
    f.cv.notify_all();
  }
  // False when the service is stopping.
  bool Enter() {
    InFlight& f = Flight();
    std::lock_guard lk(f.mu);
    if (f.stopping) return false;
    ++f.clubs[club_];
    held_ = true;
    return true;
  }

 private:
  int64_t club_;
  bool held_ = false;
};

// The card-movement event, noted in the journal before it is handed over: a later attempt
// publishes only when the note is missing, so a crash during the send may lose the event but
// never sends it twice.
void Publish(int64_t club, uint32_t manager, int64_t cards) {
  if (auto err = MarkJournalEvent(club)) {
    logs::Errorf("DissClubFriendsTx: journal note of the event failed, club:%d err:%v ", club, err);
  }
  kafka::SendMessage(config::GetKafka().TopicOpCard, OpCardEvent(club, manager, cards));
}

// What a commit that reported an error came to: true when the club row is gone.
core::Result<bool> CommitTookEffect(int64_t club) {
  int64_t rows = -1;
  if (auto err = internal::DB().QueryRow(kClubStillThere, club).Scan(&rows)) return err;
  return rows == 0;
}

}  // namespace

const core::Error ErrNoSuchClub = core::Error::New("亲友圈ID错误");
const core::Error ErrJournalUnavailable = core::Error::New("退卡记录写入失败，未退卡，请稍后重试");
const core::Error ErrReturnUnconfirmed =
    core::Error::New("上次退卡结果未确认，请核实房卡是否到账并结算后再解散");
const core::Error ErrDissolutionsStopping = core::Error::New("服务正在停止，请稍后重试");
const core::Error ErrNothingToSettle = core::Error::New("没有待确认的退卡记录");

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
    return ErrNoSuchClub;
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
  // prop server takes (at most its request time-out). Past the stop check the stop waits for
  // this attempt to end, so the process never ends between the return and the commit.
  FlightGuard flight(club.ID);
  const bool cards_count = !config::GetFreeCard();
  bool journalled = false;  // an entry of the club's is to be cleared by the commit
  bool cards_returned = false;
  uint32_t returned_to = club.Managegameuserid;
  int64_t returned_cards = club.Cardnumber;
  if (cards_count) {
    if (!flight.Enter()) {
      (void)tx.Rollback();
      return ErrDissolutionsStopping;
    }
    InstallLateAnswers();
    auto earlier = ReadJournal(club.ID);
    if (!earlier) {
      logs::Errorf("DissClubFriendsTx: journal read failed, nothing returned, club:%d err:%v ",
                   club.ID, earlier.error());
      (void)tx.Rollback();
      return ErrJournalUnavailable;
    }
    const JournalEntry& e = *earlier;
    if (e.state == ReturnState::kSending || e.state == ReturnState::kUnknown) {
      {
        InFlight& f = Flight();
        std::lock_guard lk(f.mu);
        ++f.unconfirmed;
      }
      logs::Errorf(
          "DissClubFriendsTx: the earlier card return is unconfirmed, nothing sent, club:%d "
          "manager:%d cards:%d prop_request:%s request:%s at:%d state:%s ",
          club.ID, e.manager, e.cards, e.prop_request, e.request, e.at, ReturnStateName(e.state));
      (void)tx.Rollback();
      return ErrReturnUnconfirmed;
    }
    journalled = true;
    if (e.state == ReturnState::kReturned) {
      // An earlier attempt returned the cards and did not commit: complete it, no second return.
      logs::Errorf(
          "DissClubFriendsTx: completing club:%d without a second return: the earlier attempt "
          "(request:%s prop_request:%s at:%d) returned manager:%d cards:%d; the club holds %d, "
          "event sent before:%v ",
          club.ID, e.request, e.prop_request, e.at, e.manager, e.cards, club.Cardnumber, e.event);
      cards_returned = true;
      returned_to = e.manager;
      returned_cards = e.cards;
      if (!e.event) Publish(club.ID, e.manager, e.cards);
    } else {
      JournalEntry entry;
      entry.state = ReturnState::kSending;
      entry.manager = club.Managegameuserid;
      entry.cards = club.Cardnumber;
      entry.prop_request = propsrv::NewRequestID();
      entry.request = std::string(core::RequestScope::Current());
      entry.at =
          std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()).count();
      if (auto err = WriteJournal(club.ID, entry)) {
        logs::Errorf("DissClubFriendsTx: journal write failed, nothing returned, club:%d err:%v ",
                     club.ID, err);
        (void)tx.Rollback();
        return ErrJournalUnavailable;
      }

      pb::User manager;
      manager.ID = club.Managegameuserid;
      const std::map<int32_t, int64_t> props{{kRoomCards, club.Cardnumber}};
      static const std::vector<std::string> kExt{"dissolve"};
      TrackPropRequest(entry.prop_request, club.ID, club.Managegameuserid, club.Cardnumber);
      const propsrv::Outcome outcome =
          propsrv::OpDataWithID(entry.prop_request, manager, "club", props, kExt, 0);
      const ReturnState known = outcome == propsrv::Outcome::kSucceeded ? ReturnState::kReturned
                                : outcome == propsrv::Outcome::kRefused ? ReturnState::kRefused
                                                                        : ReturnState::kUnknown;
      // The answer came (or nothing left): no late answer will.
      if (known != ReturnState::kUnknown) UntrackPropRequest(entry.prop_request);
      auto marked = MarkJournal(club.ID, entry.prop_request, known, {ReturnState::kSending});
      if (!marked) {
        // The entry stays "sending": a later attempt treats the return as unconfirmed.
        logs::Errorf("DissClubFriendsTx: journal update to %s failed, club:%d err:%v ",
                     ReturnStateName(known), club.ID, marked.error());
      }
      if (known != ReturnState::kReturned) {
        logs::Errorf("g.OpDataX fali dissolve userid:%d awards:%v ", club.Managegameuserid, props);
        (void)tx.Rollback();
        return kCardsNotReturned;
      }
      cards_returned = true;
      // Bounded; a failure is the publisher's to log, the dissolution goes on.
      Publish(club.ID, club.Managegameuserid, club.Cardnumber);
    }
  }

  if (auto err = tx.Commit()) {
    // A commit whose answer was lost may still have taken effect: look before answering.
    auto took = CommitTookEffect(club.ID);
    if (!took) {
      logs::Errorf(
          "DissClubFriendsTx: commit outcome unknown, club:%d manager:%d cards:%d returned:%v "
          "err:%v check:%v ; the journal keeps the return, the next dissolution completes it ",
          club.ID, returned_to, returned_cards, cards_returned, err, took.error());
      (void)tx.Rollback();
      return db::ErrTxDone;
    }
    if (!*took) {
      if (cards_returned) {
        // The cards are back with the manager and the event is out, but the club remains; the
        // journal keeps the return, so the next dissolution completes without a second one.
        logs::Errorf(
            "DissClubFriendsTx: commit failed after the cards were returned and the event "
            "published, club:%d manager:%d cards:%d err:%v ",
            club.ID, returned_to, returned_cards, err);
      }
      // The failed commit has ended the transaction: this gives ErrTxDone, the error callers
      // see.
      core::Error done = tx.Rollback();
      return done ? done : err;
    }
    logs::Errorf(
        "DissClubFriendsTx: the commit reported an error but took effect, club:%d "
        "err:%v ",
        club.ID, err);
  }
  if (journalled) {
    if (auto err = ClearJournal(club.ID)) {
      // The club is gone, so the entry only waits for its time to live.
      logs::Errorf(
          "DissClubFriendsTx: journal entry not removed after the commit, club:%d "
          "err:%v ",
          club.ID, err);
    }
  }
  return {};
}

core::Result<bool> ClubOfKindExists(uint32_t clubid, int8_t kind) {
  int64_t n = 0;
  if (auto err = internal::DB().QueryRow(kClubOfKind, clubid, kind).Scan(&n)) return err;
  return n > 0;
}

core::Error SettleDissolution(uint32_t clubid, bool returned) {
  const db::Database& database = internal::DB();
  if (!database.DB) return db::ErrClosed;
  auto begun = database.DB->Begin();
  if (!begun) return begun.error();
  db::Tx& tx = begun.value();
  // Waits for a dissolution of the club that runs now, on any instance.
  int64_t rows = 0;
  if (auto err = tx.QueryRow(kLockClubById, clubid).Scan(&rows)) {
    (void)tx.Rollback();
    return err;
  }
  auto e = ReadJournal(clubid);
  if (!e) {
    (void)tx.Rollback();
    return e.error();
  }
  if (e->state != ReturnState::kSending && e->state != ReturnState::kUnknown) {
    (void)tx.Rollback();
    return ErrNothingToSettle;
  }
  const ReturnState to = returned ? ReturnState::kReturned : ReturnState::kRefused;
  auto moved =
      MarkJournal(clubid, e->prop_request, to, {ReturnState::kSending, ReturnState::kUnknown});
  (void)tx.Rollback();
  if (!moved) return moved.error();
  if (!*moved) return ErrNothingToSettle;
  logs::Infof(
      "SettleDissolution: club:%d manager:%d cards:%d prop_request:%s request:%s settled as %s ",
      clubid, e->manager, e->cards, e->prop_request, e->request, ReturnStateName(to));
  return {};
}

void StopDissolutions() {
  InFlight& f = Flight();
  std::lock_guard lk(f.mu);
  f.stopping = true;
}

bool DissolutionsStopping() {
  InFlight& f = Flight();
  std::lock_guard lk(f.mu);
  return f.stopping;
}

void WaitDissolutions() {
  InFlight& f = Flight();
  {
    std::unique_lock lk(f.mu);
    if (!f.clubs.empty()) {
      std::vector<int64_t> clubs;
      for (const auto& [club, n] : f.clubs) clubs.push_back(club);
      logs::Errorf("stop: waiting for the dissolutions of clubs %v to commit or roll back", clubs);
    }
    f.cv.wait(lk, [&] { return f.clubs.empty(); });
  }
  StopLateAnswers();
}

DissolutionStats GetDissolutionStats() {
  InFlight& f = Flight();
  std::lock_guard lk(f.mu);
  int n = 0;
  for (const auto& [club, count] : f.clubs) n += count;
  return {n, f.unconfirmed};
}

}  // namespace models
