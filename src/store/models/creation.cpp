// Creating a club: the limit counts, the insert with its reserved-number skips, and the named
// lock that serialises one player's creations.
#include <optional>

#include "config/config.h"
#include "core/logs.h"
#include "core/text.h"
#include "store/models/internal.h"
#include "store/models/models.h"

namespace models {

namespace {
// Inserts club rows, counts a player's clubs and memberships, and runs both under a MySQL named
// lock when asked. Each statement lives in one template that takes either the pool or a single
// connection; the free functions pass the pool, the ClubCreation methods pass the connection they
// own. A serialised creation calls BeginClubCreation, reads the counts, calls Create, and lets the
// object go, which releases the lock. The lock is advisory: CreateClub and SelectCreateClub on the
// pool do not take it.
constexpr std::string_view kInsertClub =
    "INSERT INTO `club_friends`(`manage_game_user_id`,`name`,`app_id`,`channel_id`,`region`,"
    "`type`,`club_cate`,`rule_opened`,`max_manage_count`,`show_room_index`,`union`) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kDeleteClub = "delete from `club_friends` where `id` = ?";
constexpr std::string_view kCountManaged =
    "select count(*) from club_friends where `manage_game_user_id` = ? and `union` = ? and "
    "`is_closure` = 0 ";
// The `is_closure` test sits in the WHERE clause, so a membership whose club row is gone (a NULL
// from the left join) is not counted.
constexpr std::string_view kCountMemberships =
    "select count(*) from `club_member_friends` as cm left join `club_friends` as cf on "
    "cm.`club_friends_id` = cf.`id` where cm.`game_user_id` = ? and cm.`union` = ? and "
    "cf.`is_closure` = 0 ";
constexpr std::string_view kSelectPretty =
    "SELECT `id`, `status` FROM `club_pretty_number_conf` WHERE `pretty_number_id` = ?";
constexpr std::string_view kEndTransaction = "COMMIT";
constexpr std::string_view kGetLock = "SELECT GET_LOCK(?, ?)";
constexpr std::string_view kReleaseLock = "DO RELEASE_LOCK(?)";

// Each statement once, on the pool (`on` a db::Database) or on one connection (a db::Tx).

template <class S>
core::Result<int64_t> InsertClub(const S& on, const ClubFriends& c) {
  auto r = on.Exec(kInsertClub, c.Managegameuserid, c.Name, c.Appid, c.Channelid, c.Region, c.Type,
                   c.Clubcate, c.Ruleopened, c.Maxmanagecount, c.Showroomindex, c.Union);
  if (!r) {
    logs::Errorf("SelectCreateClub: %s err: %v", kInsertClub, r.error());
    return r.error();
  }
  // The new id comes with the insert's own result; asking for it in a second statement on the pool
  // could reach another connection.
  return r->last_insert_id;
}

// Gives 0 both when no row has the id and when the statement fails; only the log tells them apart.
template <class S>
int64_t DeleteClub(const S& on, int64_t clubid) {
  auto r = on.Exec(kDeleteClub, clubid);
  if (!r) {
    logs::Errorf("DelClubByID sql: %s err:%v", kDeleteClub, r.error());
    return 0;
  }
  return r->rows_affected;
}

// Gives {0, 0} for a number that is not reserved and also for a failed lookup, so CreateOn, which
// tests for an id above 0, stops skipping in both cases.
template <class S>
std::pair<int64_t, int64_t> PrettyNumber(const S& on, int64_t clubid) {
  int64_t id = 0, status = 0;
  auto err = on.QueryRow(kSelectPretty, clubid).Scan(&id, &status);
  if (err == db::ErrNoRows) return {0, 0};
  if (err) {
    logs::Errorf("GetPrettyNumber sql: %s err:%v", kSelectPretty, err);
    return {0, 0};
  }
  return {id, status};
}

// Only brand 2 skips reserved numbers. If the insert yields 1000 and that is reserved, the row is
// deleted and inserted again, say as 1001, until a number has no reservation.
template <class S>
core::Result<int64_t> CreateOn(const S& on, const ClubFriends& c) {
  auto r = InsertClub(on, c);
  if (config::GetBrand().ID != 2) return r;
  // The database's counter moves past every reserved number, so this ends; the bound guards
  // against a counter that does not move.
  for (int skips = 0; PrettyNumber(on, r.value()).first > 0; ++skips) {
    DeleteClub(on, r.value());
    // Tested after the delete, so giving up leaves the last reserved row deleted too. With a bound
    // of 3, four inserts are tried before the error.
    if (skips == kMaxPrettyNumberSkips) {
      logs::Errorf("CreateClub: gave up after %d reserved club numbers, last %d", skips, r.value());
      return core::Error::New("CreateClub: no unreserved club number");
    }
    r = InsertClub(on, c);
  }
  return r;
}

template <class S>
int64_t CountManaged(const S& on, uint32_t userid, int8_t kind) {
  int64_t n = 0;
  if (auto err = on.QueryRow(kCountManaged, userid, kind).Scan(&n)) {
    logs::Errorf("GetClubNumByUser querySQL %s err:%v userid:%d", kCountManaged, err, userid);
    return 0;
  }
  return n;
}

template <class S>
int64_t CountMemberships(const S& on, int64_t userid, int8_t kind) {
  int64_t n = 0;
  if (auto err = on.QueryRow(kCountMemberships, userid, kind).Scan(&n)) {
    logs::Errorf("GetClubMemberNumByUser querySQL %s err:%v userid:%d", kCountMemberships, err,
                 userid);
    return 0;
  }
  return n;
}

}  // namespace

core::Result<int64_t> SelectCreateClub(const ClubFriends& club) {
  return InsertClub(internal::DB(), club);
}
std::pair<int64_t, int64_t> GetPrettyNumber(int64_t clubid) {
  return PrettyNumber(internal::DB(), clubid);
}
int64_t DelClubByID(int64_t clubid) { return DeleteClub(internal::DB(), clubid); }
core::Result<int64_t> CreateClub(const ClubFriends& club) { return CreateOn(internal::DB(), club); }
int64_t GetClubNumByUser(uint32_t userid, int8_t kind) {
  return CountManaged(internal::DB(), userid, kind);
}
int64_t GetClubMemberNumByUser(int64_t userid, int8_t kind) {
  return CountMemberships(internal::DB(), userid, kind);
}

// `wait` is how long the server may block for the lock, in whole seconds. The lock name holds the
// user id, so different players do not wait for each other.
core::Result<ClubCreation> BeginClubCreation(uint32_t userid, std::chrono::seconds wait) {
  const db::Database& d = internal::DB();
  if (!d.DB) return db::ErrClosed;
  core::Result<db::Tx> tx = d.DB->Begin();
  if (!tx) {
    logs::Errorf("BeginClubCreation: userid:%d err:%v", userid, tx.error());
    return tx.error();
  }
  // What is wanted is the connection, whose session holds the lock: its transaction ends at
  // once, so that every statement on it commits by itself and the next holder sees it.
  if (auto done = tx->Exec(kEndTransaction); !done) {
    logs::Errorf("BeginClubCreation: userid:%d err:%v", userid, done.error());
    return done.error();
  }
  ClubCreation creation;
  creation.lock_ = text::Sprintf("club-admin:create:%d", userid);
  // GET_LOCK answers 1 when acquired, 0 on time-out and NULL on an error; the optional takes the
  // NULL, and the comparison with 1 rejects it along with 0.
  std::optional<int64_t> got;
  if (auto err = tx->QueryRow(kGetLock, creation.lock_, int64_t{wait.count()}).Scan(&got)) {
    logs::Errorf("BeginClubCreation: userid:%d err:%v", userid, err);
    return err;
  }
  if (got != 1) {
    logs::Errorf("BeginClubCreation: userid:%d: another creation held the lock for %ds", userid,
                 int64_t{wait.count()});
    return core::Error::New("BeginClubCreation: the player's creation lock is busy");
  }
  // Set only once the lock is held: on the earlier returns conn_ is null, and the destructor
  // releases nothing.
  creation.conn_ = std::make_unique<db::Tx>(std::move(*tx));
  return creation;
}

ClubCreation::ClubCreation() = default;
ClubCreation::ClubCreation(ClubCreation&&) noexcept = default;
// A moved-from object has a null conn_, so the lock is released once, by the last owner. The
// release must precede the Rollback: the lock belongs to the session and would otherwise stay held
// on a connection already back in the pool.
ClubCreation::~ClubCreation() {
  if (!conn_) return;
  if (auto r = conn_->Exec(kReleaseLock, lock_); !r) {
    logs::Errorf("ClubCreation: release of %s err:%v", lock_, r.error());
  }
  (void)conn_->Rollback();  // nothing is open: hands the connection back
}

// Needs an object obtained from BeginClubCreation and not moved from, since conn_ is dereferenced
// unchecked; the same holds for Memberships and Create.
int64_t ClubCreation::ManagedClubs(uint32_t userid, int8_t kind) const {
  return CountManaged(*conn_, userid, kind);
}
int64_t ClubCreation::Memberships(uint32_t userid, int8_t kind) const {
  return CountMemberships(*conn_, int64_t{userid}, kind);
}
core::Result<int64_t> ClubCreation::Create(const ClubFriends& club) const {
  return CreateOn(*conn_, club);
}

}  // namespace models
