// The club records and their single-statement operations on the service's database
// (dbx::MysqlDB()).
//
// Every statement text here is fixed, with "?" placeholders bound in the order given. Database
// failures are logged at error level with the statement and the error and come back as zero
// results; the inserts also return the error. A missing row is no failure where noted.
//
// Thread-safe: the operations hold no state between statements.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace db {
class Tx;
}

namespace models {

// One club (table club_friends).
struct ClubFriends {
  int64_t ID = 0;
  uint32_t Managegameuserid = 0;
  std::string Name;
  int64_t Cardnumber = 0;
  int64_t Freezecard = 0;
  int64_t Friendsnum = 0;
  int64_t Usednum = 0;
  std::string Createat;  // as the server prints it; the insert leaves it to the default
  int32_t Appid = 0;
  int32_t Channelid = 0;
  std::string Region;
  int64_t Type = 0;
  int8_t Clubcate = 0;
  int64_t Ruleopened = 0;
  int64_t Createroomenable = 0;
  int64_t Maxmanagecount = 0;
  int64_t Invitercount = 0;
  int64_t Showroomindex = 0;
  int8_t Union = 0;  // 0 friends' circle, 1 team match
  int64_t Getuinotice = 0;
  int64_t IsClosure = 0;  // 1: closed by staff

  static constexpr std::string_view kTypeName = "models.ClubFriends";
  static constexpr auto fields = std::tuple{
      core::Field{"ID", &ClubFriends::ID, "id"},
      core::Field{"Managegameuserid", &ClubFriends::Managegameuserid, "manage_game_user_id"},
      core::Field{"Name", &ClubFriends::Name, "name"},
      core::Field{"Cardnumber", &ClubFriends::Cardnumber, "card_number"},
      core::Field{"Freezecard", &ClubFriends::Freezecard, "freeze_card"},
      core::Field{"Friendsnum", &ClubFriends::Friendsnum, "friends_num"},
      core::Field{"Usednum", &ClubFriends::Usednum, "used_num"},
      core::Field{"Createat", &ClubFriends::Createat, "create_at"},
      core::Field{"Appid", &ClubFriends::Appid, "app_id"},
      core::Field{"Channelid", &ClubFriends::Channelid, "channel_id"},
      core::Field{"Region", &ClubFriends::Region, "region"},
      core::Field{"Type", &ClubFriends::Type, "type"},
      core::Field{"Clubcate", &ClubFriends::Clubcate, "club_cate"},
      core::Field{"Ruleopened", &ClubFriends::Ruleopened, "rule_opened"},
      core::Field{"Createroomenable", &ClubFriends::Createroomenable, "create_room_enable"},
      core::Field{"Maxmanagecount", &ClubFriends::Maxmanagecount, "max_manage_count"},
      core::Field{"Invitercount", &ClubFriends::Invitercount, "inviter_count"},
      core::Field{"Showroomindex", &ClubFriends::Showroomindex, "show_room_index"},
      core::Field{"Union", &ClubFriends::Union, "union"},
      core::Field{"Getuinotice", &ClubFriends::Getuinotice, "getui_notice"},
      core::Field{"IsClosure", &ClubFriends::IsClosure, "is_closure"}};
};

// One member's departure (table club_friends_exit_log).
struct ClubExitLog {
  int64_t ID = 0;
  int64_t Gameuserid = 0;
  int64_t Clubfriendsid = 0;
  int64_t Reason = 0;
  std::string Createat;
  std::string Jointime;
  int64_t Jointype = 0;
  int64_t Invitergameuserid = 0;
  int64_t Operategameuserid = 0;

  static constexpr std::string_view kTypeName = "models.ClubExitLog";
  static constexpr auto fields = std::tuple{
      core::Field{"ID", &ClubExitLog::ID, "id"},
      core::Field{"Gameuserid", &ClubExitLog::Gameuserid, "game_user_id"},
      core::Field{"Clubfriendsid", &ClubExitLog::Clubfriendsid, "club_friends_id"},
      core::Field{"Reason", &ClubExitLog::Reason, "reason"},
      core::Field{"Createat", &ClubExitLog::Createat, "create_at"},
      core::Field{"Jointime", &ClubExitLog::Jointime, "join_time"},
      core::Field{"Jointype", &ClubExitLog::Jointype, "join_type"},
      core::Field{"Invitergameuserid", &ClubExitLog::Invitergameuserid, "inviter_game_user_id"},
      core::Field{"Operategameuserid", &ClubExitLog::Operategameuserid, "operate_game_user_id"}};
};

// One closure action by staff (table op_closure_log).
struct ClosureLog {
  int64_t ID = 0;
  int64_t ClubfriendsID = 0;
  int64_t BanStatus = 0;  // 1 closed; else the games action: 3 stop, 5 allow again
  std::string BanMsg;
  int64_t BanPromoter = 0;
  std::string BanReason;
  std::string BanTime;  // the insert leaves it to the default

  static constexpr std::string_view kTypeName = "models.ClosureLog";
  static constexpr auto fields =
      std::tuple{core::Field{"ID", &ClosureLog::ID, "id"},
                 core::Field{"ClubfriendsID", &ClosureLog::ClubfriendsID, "club_friends_id"},
                 core::Field{"BanStatus", &ClosureLog::BanStatus, "ban_status"},
                 core::Field{"BanMsg", &ClosureLog::BanMsg, "ban_msg"},
                 core::Field{"BanPromoter", &ClosureLog::BanPromoter, "ban_promoter"},
                 core::Field{"BanReason", &ClosureLog::BanReason, "ban_reason"},
                 core::Field{"BanTime", &ClosureLog::BanTime, "ban_time"}};
};

// ---- Member exit ----
//
// One exit removes one member from a club in one transaction: the member's row goes, the club's
// counters and the inviter's fall, a departure row (reason 1) is written and, for team matches,
// the inviter relations are recorded in Redis before the commit (they stay when the commit then
// fails). `club` is a new, all-zero record; it receives id, manage_game_user_id and name of the
// club. `kind` is the club's union value (0 friends' circle, 1 team match). The error's text is
// "亲友圈ID错误" (no club of that number and kind), "您已不存在该亲友圈！" (not a member),
// db::ErrTxDone's (the commit failed), kNoExitRow's, or the database's own. Both versions log
// under "ExitClubFriendsTx: ". Holds a pooled connection throughout; no row is locked.

// The departure row was inserted without error but got no row id: the exit was rolled back.
extern const core::Error kNoExitRow;

// Version 1: counters first, then the departure row, then the relations (kind 1).
core::Error ExitClubFriendsTx(ClubFriends& club, uint32_t userid, uint32_t clubid, int8_t kind);
// Version 2: the departure row first; a departing manager of a team match hands the members it
// invited over to the club (their inviter cleared, the old one kept) and is recorded as a
// departed manager.
core::Error ExitClubFriendsTxV2(ClubFriends& club, uint32_t userid, uint32_t clubid, int8_t kind);

// The managers of the club (at permission level `purview` when it is above 0), `except` left
// out, in row order. Empty when the query fails (logged).
std::vector<uint32_t> GetManageIDByMember(uint32_t clubid, uint32_t except, int64_t purview);
// The members that `inviter` invited into the club: member -> inviter, and the members in row
// order. Empty when the query fails (logged).
std::pair<std::map<int64_t, int64_t>, std::vector<int64_t>> GetGameUserIDByMangeID(int64_t clubid,
                                                                                   int64_t inviter);

// Records today's departures of the club on the default Redis client: the members in today's
// set, the union of today's and yesterday's sets in the "need" set, and member -> inviter as a
// JSON object under the current Unix time in the inviter hash; each key kept 48 hours from the
// last write. An empty list writes nothing. Redis failures are not reported.
void SaveInviterRelation(int64_t clubid, const std::map<int64_t, int64_t>& inviters,
                         const std::vector<int64_t>& members);
// Adds the departed manager to the club's sorted set scored by the current Unix time, drops
// entries 7 days old or older and keeps the key 7 days. Always true.
core::Result<bool> ExitManageRelation(int64_t clubid, int64_t userid);

// The latest departure of log.Gameuserid from log.Clubfriendsid into ID, Reason and
// Operategameuserid; no departure leaves it unchanged and is no error.
core::Error GetClubExitLog(ClubExitLog& log);

// ---- Creating a club ----

// Inserts the club; the new club number, or 0 and the error.
core::Result<int64_t> SelectCreateClub(const ClubFriends& club);
// The reserved-number row (id, status) for a club number; (0, 0) when there is none.
std::pair<int64_t, int64_t> GetPrettyNumber(int64_t clubid);
// Deletes the club row; rows changed.
int64_t DelClubByID(int64_t clubid);
// Inserts the club; for brand 2, a club that received a reserved number is deleted and inserted
// again until its number is not reserved. The last number and error.
core::Result<int64_t> CreateClub(const ClubFriends& club);
// Bounds CreateClub's re-inserts: past it the reserved row is deleted and creation fails.
inline constexpr int kMaxPrettyNumberSkips = 10000;

// ---- Limits on creation ----

// Open clubs of the kind that the user manages.
int64_t GetClubNumByUser(uint32_t userid, int8_t kind);
// The user's memberships of the kind in open clubs that still exist.
int64_t GetClubMemberNumByUser(int64_t userid, int8_t kind);

// One player's club creation, serialised with every other creation for the player on the
// database, by any instance: MySQL's named lock "club-admin:create:<userid>" is held on a
// connection of its own while the object lives, and the counts and the insert run on that
// connection, each committed by itself. The destructor releases the lock (the server releases it
// too when the connection ends). Movable; used by one thread at a time.
//
//   auto creation = models::BeginClubCreation(userid);   // waits for the lock, at most 2 s
//   if (!creation) return kNotCreated;
//   if (creation->ManagedClubs(userid, kind) >= limit) ...
//   creation->Create(club);
class ClubCreation {
 public:
  ClubCreation();  // holds nothing
  ClubCreation(ClubCreation&&) noexcept;
  ~ClubCreation();

  int64_t ManagedClubs(uint32_t userid, int8_t kind) const;     // as GetClubNumByUser
  int64_t Memberships(uint32_t userid, int8_t kind) const;      // as GetClubMemberNumByUser
  core::Result<int64_t> Create(const ClubFriends& club) const;  // as CreateClub

 private:
  friend core::Result<ClubCreation> BeginClubCreation(uint32_t, std::chrono::seconds);
  std::string lock_;
  std::unique_ptr<db::Tx> conn_;
};

// How long a creation waits for another one of the same player: far beyond the few statements
// and the one look-up that the other holds it for.
inline constexpr std::chrono::seconds kCreationLockWait{2};

// Takes the player's creation lock, waiting at most `wait`; an error (logged) when the wait ends
// first or the database fails.
core::Result<ClubCreation> BeginClubCreation(uint32_t userid,
                                             std::chrono::seconds wait = kCreationLockWait);

// ---- Reading a club ----

// (manager, kind, name) of the club; zero values when there is none (not logged).
std::tuple<int64_t, int64_t, std::string> GetManageID(uint32_t clubid);

// ---- Closure ----

// Closes an open club: 1, or 0 when it is missing or closed already.
int64_t UpdateClosureClub(int64_t clubid);
// Stops (optype 3) or allows again (any other optype) the games of an open club; rows changed.
int64_t UpdateOpClosureGame(int64_t clubid, int64_t optype);
// Inserts the closure action; the new row number, or 0 and the error.
core::Result<int64_t> InsterClosureLog(const ClosureLog& log);

// ---- Settings ----

int64_t UpdateManage(int64_t userid, int64_t clubid);
int64_t UpdateClubCate(int64_t clubid);
// Writes an info line with the region and club number whatever the outcome.
int64_t UpdateClubRegion(const std::string& region, int64_t clubid);

// ---- Dissolution ----

// Dissolves club `clubid` of kind `kind` (0 friends' circle, 1 team match) in one transaction
// that locks its row: refuses while frozen cards are tied to pre-authorised games, deletes its
// members, the club and its tags, gives its room cards back to the manager through the prop
// server and publishes the card movement (both skipped while cards are free), then commits.
// `club` is a new, all-zero record; it receives card_number, freeze_card, id and
// manage_game_user_id of the locked row whatever the outcome. The error's text is what the
// caller shows: "亲友圈ID错误", "存在未解锁的房卡，请在24小时后解散", "退卡失败请稍后重试",
// db::ErrTxDone when the commit failed, ErrJournalUnavailable, ErrReturnUnconfirmed,
// ErrDissolutionsStopping, or the database's own.
//
// Money safety (store/models/journal.h): the card return is journalled in Redis before the
// prop request and its outcome as soon as it is known, so an attempt that ends before its
// commit (a crash, a lost or failed commit, a late answer) never leads to a second return:
//   - an entry "returned" (the club still present): this attempt deletes the rows, publishes
//     the event if the earlier one did not, commits, and sends no prop request;
//   - "sending" or "unknown" (no answer is known): ErrReturnUnconfirmed, nothing sent, until
//     an operator settles it (SettleDissolution);
//   - "refused" or none: as usual.
// A commit that reports an error is checked on another connection (a locking read of the club
// row, bounded by the pool's statement time-out): the row gone is success; present, the commit
// failed and the journal keeps the return; unreadable, the outcome stays unknown and the
// journal keeps the return, so the next attempt completes or finds no club.
//
// Holds a pooled connection and the row lock for as long as the prop server (at most its
// request time-out), the Kafka send (bounded by the publisher) and the journal's Redis commands
// (each bounded by the Redis client) take.
core::Error DissClubFriendsTx(ClubFriends& club, uint32_t clubid, int8_t kind);
// The card-movement event of a dissolution: compact JSON, members in ascending name order, every
// value a string.
std::string OpCardEvent(int64_t clubid, uint32_t manager, int64_t cards);

// No club with this number and kind: "亲友圈ID错误".
extern const core::Error ErrNoSuchClub;
// The journal could not be written, so no card was returned.
extern const core::Error ErrJournalUnavailable;
// An earlier attempt's card return has no known outcome.
extern const core::Error ErrReturnUnconfirmed;
// The service is stopping; nothing was sent.
extern const core::Error ErrDissolutionsStopping;

// Whether club `clubid` of kind `kind` exists now (a plain read, no lock).
core::Result<bool> ClubOfKindExists(uint32_t clubid, int8_t kind);

// Records what an operator found of an unconfirmed card return of `clubid` (one whose entry is
// "sending" or "unknown"): `returned` true when the cards reached the manager (the next
// dissolution completes without a return), false when they did not (the next one returns
// them). Takes the club row's lock meanwhile, so no attempt of the club runs at the same time.
// Errors: ErrNothingToSettle (no such entry), Redis's or the database's.
extern const core::Error ErrNothingToSettle;
core::Error SettleDissolution(uint32_t clubid, bool returned);

// The stop. StopDissolutions (at the first signal): from now on, dissolutions that have not
// reached their prop request are refused with ErrDissolutionsStopping, nothing sent.
// WaitDissolutions: blocks until every dissolution past that point has committed or rolled
// back (each is bounded by its own time-outs), logging the clubs it waits for, then writes the
// queued late answers. Both may run from any thread, more than once.
void StopDissolutions();
bool DissolutionsStopping();
void WaitDissolutions();

struct DissolutionStats {
  int in_flight = 0;         // dissolutions past the stop check, now
  uint64_t unconfirmed = 0;  // refused for an unconfirmed earlier return, since start
};
DissolutionStats GetDissolutionStats();

}  // namespace models
