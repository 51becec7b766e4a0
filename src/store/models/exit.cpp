// Member exit: the two transactions that remove one member from a club.
#include <map>
#include <string>
#include <vector>

#include "core/logs.h"
#include "store/models/internal.h"
#include "store/models/models.h"

namespace models {

// Takes one member out of a club inside a single transaction: the member row is read into memory
// and deleted, an exit record is inserted, and the counters are adjusted from the values read. The
// two public functions differ in the order of these steps and in what happens to a manager's
// invitees. Both drive one Exit object, whose steps must run in the order Begin, ReadAndDelete,
// the updates, Commit. A step that returns an error leaves no transaction open, so the callers
// just pass the error on.
const core::Error kNoExitRow = core::Error::New(
    "ExitClubFriendsTx: the departure row got no row id; the exit was rolled back");

namespace {

constexpr std::string_view kPrefix = "ExitClubFriendsTx: ";

constexpr std::string_view kSelectClub =
    "select `id`, `manage_game_user_id`, `name` from club_friends WHERE `id` = ? and `union` = ?";
constexpr std::string_view kSelectMember =
    "SELECT `inviter_game_user_id`, `join_type`, `join_time`, `game_user_id`, `is_manage` FROM "
    "club_member_friends where `club_friends_id` = ? and `game_user_id` = ? and `union` = ?";
constexpr std::string_view kSelectMemberV2 =
    "SELECT `inviter_game_user_id`, `join_type`, `join_time`, `game_user_id`, `is_manage`, "
    "`inviter_count` FROM club_member_friends where `club_friends_id` = ? and `game_user_id` = ? "
    "and `union` = ?";
constexpr std::string_view kDeleteMember =
    "DELETE from club_member_friends where `club_friends_id` = ? and `game_user_id` = ? and "
    "`union` = ?  ";
// The club's counters: the short form when an inviter or a manager leaves (the invitation is
// the inviter's, or a manager was never counted as invited), the long form otherwise.
constexpr std::string_view kClubCountShort =
    "UPDATE club_friends SET  `friends_num` = `friends_num` - 1 WHERE `id` = ? ";
constexpr std::string_view kClubCountLong =
    "UPDATE club_friends SET `inviter_count` = `inviter_count` - 1, `friends_num` = "
    "`friends_num` - 1 WHERE `id` = ? ";
constexpr std::string_view kInviterCount =
    "UPDATE club_member_friends SET `inviter_count` = `inviter_count` - 1 WHERE `game_user_id` = "
    "? and `club_friends_id` = ?";
constexpr std::string_view kInsertExit =
    "INSERT INTO club_friends_exit_log(`game_user_id`,`club_friends_id`,`reason`,`join_time`,"
    "`join_type`,`inviter_game_user_id`,`operate_game_user_id`) VALUES (?,?,?,?,?,?,?)";
constexpr std::string_view kClearInviter =
    "UPDATE club_member_friends SET inviter_game_user_id = 0, old_inviter_game_user_id = ? WHERE "
    "club_friends_id = ? and inviter_game_user_id = ?";
constexpr std::string_view kMoveInvitations =
    "UPDATE club_friends SET `inviter_count` = inviter_count + ?, `friends_num` = `friends_num` - "
    "? WHERE `id` = ? ";

const core::Error kNoSuchClub = core::Error::New("亲友圈ID错误");
const core::Error kNotAMember = core::Error::New("您已不存在该亲友圈！");

// The member row the exits read.
struct Member {
  int64_t inviter = 0;  // 0: none
  int64_t join_type = 0;
  std::string join_time;
  int64_t game_user_id = 0;  // 0: no row
  int64_t is_manage = 0;
  int64_t inviter_count = 0;  // version 2 only
};

// One exit's transaction; every failure logs, rolls back and returns the error.
class Exit {
 public:
  Exit(ClubFriends& club, uint32_t userid, uint32_t clubid, int8_t kind)
      : club_(club), userid_(userid), clubid_(clubid), kind_(kind) {}

  core::Error Begin() {
    const db::Database& database = internal::DB();
    if (!database.DB) return db::ErrClosed;
    auto begun = database.DB->Begin();
    if (!begun) return begun.error();
    // Until this assignment tx_ is empty, and a statement run on it would give ErrTxDone; that is
    // why Begin must come first.
    tx_ = std::move(begun).value();
    return {};
  }

  // The common first steps: the club, the member row, the member's deletion.
  core::Error ReadAndDelete(bool v2) {
    if (auto err = tx_.QueryRow(kSelectClub, clubid_, kind_)
                       .Scan(&club_.ID, &club_.Managegameuserid, &club_.Name);
        err && !err.Is(db::ErrNoRows)) {
      logs::Errorf(
          "ExitClubFriendsTx: select  `id`, `manage_game_user_id`, `name` from club_friends WHERE "
          "id = ?  and `union` = ?  club:%d  err:%v ",
          clubid_, err);
      return Abort(err);
    }
    // A query without a row writes nothing to the destinations, so club_.ID keeps what the caller
    // put there. Callers must pass a club whose ID is below 1 for a missing club to be recognised
    // here.
    if (club_.ID < 1) return Abort(kNoSuchClub);

    // The flag picks the statement and the Scan list below together: Scan fails unless the
    // destinations match the columns in number, six for version 2 and five otherwise.
    const std::string_view select = v2 ? kSelectMemberV2 : kSelectMember;
    db::Row row = tx_.QueryRow(select, clubid_, userid_, kind_);
    core::Error err =
        v2 ? row.Scan(&m_.inviter, &m_.join_type, &m_.join_time, &m_.game_user_id, &m_.is_manage,
                      &m_.inviter_count)
           : row.Scan(&m_.inviter, &m_.join_type, &m_.join_time, &m_.game_user_id, &m_.is_manage);
    if (err && !err.Is(db::ErrNoRows)) {
      logs::Errorf("ExitClubFriendsTx querySQL %s err:%v userid:%d clubid:%d", select, err, userid_,
                   clubid_);
      return Abort(err);
    }
    // ErrNoRows was let through above; m_ then still holds its zeros, which is how a missing
    // member row shows.
    if (m_.game_user_id < 1) return Abort(kNotAMember);

    // The row goes only after it has been read, because the counters, the exit record and the
    // relation all need its values later.
    if (auto r = tx_.Exec(kDeleteMember, club_.ID, userid_, kind_); !r) {
      logs::Errorf(
          "ExitClubFriendsTx: DELETE from club_member_friends where `club_friends_id` = ? and "
          "`game_user_id` = ? and `union` = ? club:%d user:%d err:%v ",
          club_.ID, userid_, r.error());
      return Abort(r.error());
    }
    return {};
  }

  // One of the three counter statements (the club's short or long form, the inviter's).
  core::Error Count(std::string_view statement) {
    // The inviter's statement takes the user first and the club second; the club's two forms take
    // the club alone. A new counter statement with other parameters needs its own branch here.
    auto r = statement == kInviterCount ? tx_.Exec(statement, m_.inviter, club_.ID)
                                        : tx_.Exec(statement, club_.ID);
    if (!r) {
      logs::Errorf(Format(statement, " club:%d err:%v "), club_.ID, r.error());
      return Abort(r.error());
    }
    return {};
  }

  core::Error InsertExitLog() {
    ClubExitLog ce;
    ce.Gameuserid = userid_;
    ce.Clubfriendsid = clubid_;
    ce.Reason = 1;
    ce.Jointime = m_.join_time;
    ce.Jointype = m_.join_type;
    ce.Invitergameuserid = m_.inviter;
    ce.Operategameuserid = userid_;
    auto r = tx_.Exec(kInsertExit, ce.Gameuserid, ce.Clubfriendsid, ce.Reason, ce.Jointime,
                      ce.Jointype, ce.Invitergameuserid, ce.Operategameuserid);
    // An insert that succeeds without giving a row id counts as a failure too: err is then empty,
    // and kNoExitRow is returned in its place.
    if (r && r->last_insert_id > 0) return {};
    const core::Error err = r ? core::Error() : r.error();
    // The record field by field, and the error ("<nil>" when the insert gave no row id).
    logs::Errorf(Format(kInsertExit, " ce:%+v  err:%v "), &ce, err);
    return Abort(err ? err : kNoExitRow);
  }

  // Version 2, a departing manager of a team match: its invitees pass to the club.
  core::Error HandOverInvitees() {
    auto [inviters, members] = GetGameUserIDByMangeID(clubid_, userid_);
    // The leaving manager's id is bound twice, first as the old inviter to remember and last as
    // the inviter whose invitees are matched. A manager without invitees matches no row, which is
    // no error.
    if (auto r = tx_.Exec(kClearInviter, userid_, clubid_, userid_); !r) {
      logs::Errorf(Format(kClearInviter, " club:%d UserID:%d err:%v "), clubid_, userid_,
                   r.error());
      return Abort(r.error());
    }
    // Does the work of the club counter here, so Count must not run as well. With m_.inviter_count
    // at 5, a club at 20 invited and 50 friends goes to 25 and 49.
    if (auto r = tx_.Exec(kMoveInvitations, m_.inviter_count, 1, club_.ID); !r) {
      logs::Errorf(Format(kMoveInvitations, " club:%d invCount:%d err:%v "), clubid_,
                   m_.inviter_count, r.error());
      return Abort(r.error());
    }
    // The manager is added to both collections, entered as their own inviter, so that the call
    // below covers them along with the invitees.
    inviters[userid_] = userid_;
    members.push_back(userid_);
    SaveInviterRelation(clubid_, inviters, members);
    (void)ExitManageRelation(clubid_, userid_);
    return {};
  }

  // The member's own relation: it and its inviter.
  void SaveOwnRelation() {
    // For member 7 invited by member 3 this passes the map {7: 3} and the list {7}; without an
    // inviter the map holds {7: 0}.
    SaveInviterRelation(clubid_, {{int64_t{userid_}, m_.inviter}}, {int64_t{userid_}});
  }

  core::Error Commit() {
    if (auto err = tx_.Commit()) {
      // The failed commit has ended the transaction: the rollback reports ErrTxDone, which is
      // what callers see.
      core::Error done = tx_.Rollback();
      return done ? done : err;
    }
    return {};
  }

  const Member& member() const { return m_; }

 private:
  // The rollback's own result is dropped so that the caller sees the error that caused it.
  core::Error Abort(const core::Error& err) {
    (void)tx_.Rollback();
    return err;
  }
  // The result is used as a format string with the statement inside it, so a statement passed here
  // must not contain a percent sign.
  static std::string Format(std::string_view statement, std::string_view suffix) {
    std::string f(kPrefix);
    f += statement;
    f += suffix;
    return f;
  }

  // The caller's object: the id, manager and name read from the club stay in it even when a later
  // step fails.
  ClubFriends& club_;
  const uint32_t userid_;
  const uint32_t clubid_;
  const int8_t kind_;
  Member m_;
  // Its destructor rolls back a transaction that was neither committed nor rolled back.
  db::Tx tx_;
};

}  // namespace

core::Error ExitClubFriendsTx(ClubFriends& club, uint32_t userid, uint32_t clubid, int8_t kind) {
  Exit exit(club, userid, clubid, kind);
  if (auto err = exit.Begin()) return err;
  if (auto err = exit.ReadAndDelete(false)) return err;
  const Member& m = exit.member();
  // The condition groups as (inviter or manager) ? short : long, so only an ordinary member
  // without an inviter also lowers the club's inviter_count.
  if (auto err = exit.Count(m.inviter > 0 || m.is_manage != 0 ? kClubCountShort : kClubCountLong)) {
    return err;
  }
  if (m.inviter > 0) {
    if (auto err = exit.Count(kInviterCount)) return err;
  }
  if (auto err = exit.InsertExitLog()) return err;
  // Reached only when all the statements above have succeeded; it reports no error, so the commit
  // follows in any case.
  if (kind == 1) exit.SaveOwnRelation();
  return exit.Commit();
}

core::Error ExitClubFriendsTxV2(ClubFriends& club, uint32_t userid, uint32_t clubid, int8_t kind) {
  Exit exit(club, userid, clubid, kind);
  if (auto err = exit.Begin()) return err;
  if (auto err = exit.ReadAndDelete(true)) return err;
  const Member& m = exit.member();
  if (auto err = exit.InsertExitLog()) return err;
  if (kind != 0) {
    // A manager's departure changes the club's counters inside HandOverInvitees, and the manager's
    // own inviter, if there is one, is not counted down.
    if (m.is_manage != 0) {
      if (auto err = exit.HandOverInvitees()) return err;
    } else {
      if (m.inviter < 1) {
        if (auto err = exit.Count(kClubCountLong)) return err;
      } else {
        if (auto err = exit.Count(kClubCountShort)) return err;
        if (auto err = exit.Count(kInviterCount)) return err;
      }
      exit.SaveOwnRelation();
    }
  } else {
    // For kind 0 the inviter plays no part: a member invited by someone still takes the long form,
    // and neither the inviter's count nor the relation is touched.
    if (auto err = exit.Count(m.is_manage != 0 ? kClubCountShort : kClubCountLong)) return err;
  }
  return exit.Commit();
}

}  // namespace models
