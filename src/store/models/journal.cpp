/*
 * Keeps a per-club record of a card return in a Redis hash and settles answers that arrive after
 * their caller gave up. The journal functions each send one command through Do; changes that
 * depend on what is stored run as Lua scripts, so check and write are one atomic step. Separately,
 * TrackPropRequest notes which club a request id belongs to, OnLateAnswer matches an answer
 * against those notes and queues it, and a worker thread writes it with MarkJournal. One
 * LateAnswers object holds that state under a mutex. InstallLateAnswers must run before late
 * answers can be received and written.
 */
#include "store/models/journal.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clients/propsrv/propsrv.h"
#include "core/clock.h"
#include "core/logs.h"
#include "core/text.h"
#include "store/db/db.h"
#include "store/redis/redis.h"

namespace models {

namespace {

const core::Error kNoRedis = core::Error::New("redis: no client");

// Replaces the entry whole and sets its time to live: KEYS[1]; ARGV[1] the seconds to live,
// then field, value pairs.
constexpr std::string_view kWriteScript =
    "redis.call('DEL', KEYS[1]) "
    "redis.call('HSET', KEYS[1], unpack(ARGV, 2)) "
    "redis.call('EXPIRE', KEYS[1], ARGV[1]) "
    "return 1";
// Moves the state when the entry is still the given attempt's and its state is one of those
// given: KEYS[1]; ARGV[1] the seconds to live, ARGV[2] the prop request id, ARGV[3] the new
// state, ARGV[4...] the states it may replace. 1 when it moved, else 0.
constexpr std::string_view kMarkScript =
    "local cur = redis.call('HMGET', KEYS[1], 'prop_request', 'state') "
    "if cur[1] ~= ARGV[2] then return 0 end "
    "for i = 4, #ARGV do "
    "  if cur[2] == ARGV[i] then "
    "    redis.call('HSET', KEYS[1], 'state', ARGV[3]) "
    "    redis.call('EXPIRE', KEYS[1], ARGV[1]) "
    "    return 1 "
    "  end "
    "end "
    "return 0";
// Sets event=1 on an entry that exists.
constexpr std::string_view kEventScript =
    "if redis.call('EXISTS', KEYS[1]) == 1 then "
    "  redis.call('HSET', KEYS[1], 'event', '1') return 1 "
    "end "
    "return 0";

// Takes the client anew for each command and holds the shared_ptr until the reply is in, so the
// client outlives the call even if the default one is replaced meanwhile.
core::Result<redis::Reply> Do(std::span<const std::string> args) {
  std::shared_ptr<redis::RedisClient> client = redis::Client();
  if (!client) return kNoRedis;
  return client->Do(args);
}

ReturnState ParseState(std::string_view s) {
  // kNone is left out because its name is the empty string: an entry whose state field is empty
  // reads as kUnknown, not as no entry.
  for (ReturnState st : {ReturnState::kSending, ReturnState::kReturned, ReturnState::kRefused,
                         ReturnState::kUnknown}) {
    if (ReturnStateName(st) == s) return st;
  }
  // A state this build does not know is treated as an unconfirmed return.
  return ReturnState::kUnknown;
}

// ---- Late answers ----

struct Tracked {
  int64_t club = 0;
  uint32_t manager = 0;
  int64_t cards = 0;
  // Steady clock, so a change of the system time does not age an entry or keep it longer.
  std::chrono::steady_clock::time_point since{};
};

struct LateAnswer {
  std::string request_id;
  bool succeeded = false;
  int8_t code = 0;
  bool tracked = false;
  Tracked what{};
};

// Bounded: far above the dissolutions one instance runs at once.
constexpr size_t kMaxQueued = 4096;

// mu_ guards all the data members. The one condition variable serves both the worker, waiting for
// work, and Drain, waiting for it to finish, hence notify_all.
class LateAnswers {
 public:
  ~LateAnswers() { Stop(/*drain=*/false); }

  void Track(const std::string& id, Tracked t) {
    std::lock_guard lk(mu_);
    const auto now = t.since;
    // Ageing happens only here, when another request is tracked. With kTrackFor at 24 hours, an id
    // noted at 10:00 goes with the first Track after 10:00 the next day.
    while (!order_.empty() && now - order_.front().first > kTrackFor) {
      tracked_.erase(order_.front().second);
      order_.pop_front();
    }
    tracked_[id] = t;
    order_.emplace_back(now, id);
  }
  void Untrack(const std::string& id) {
    std::lock_guard lk(mu_);
    tracked_.erase(id);  // its place in order_ goes when it ages out
  }

  // On the prop connection's thread: a lookup and a push.
  void OnAnswer(std::string_view request_id, bool succeeded, int8_t code) {
    std::lock_guard lk(mu_);
    LateAnswer a{.request_id = std::string(request_id), .succeeded = succeeded, .code = code};
    // A match is used up: a second answer with the same id finds nothing and is queued as
    // untracked.
    if (auto it = tracked_.find(a.request_id); it != tracked_.end()) {
      a.tracked = true;
      a.what = it->second;
      tracked_.erase(it);
    }
    // With 4096 answers waiting, the next one is only logged, so a slow Redis can't make the queue
    // grow without limit.
    if (queue_.size() >= kMaxQueued) {
      logs::Errorf("DissClubFriendsTx: late answer dropped, queue full: request:%s code:%d",
                   a.request_id, a.code);
      return;
    }
    queue_.push_back(std::move(a));
    cv_.notify_all();
  }

  void Start() {
    std::lock_guard lk(mu_);
    // Assigning a new thread over a joinable one would call std::terminate, so a running worker is
    // kept.
    if (worker_.joinable()) return;
    stopping_ = false;
    worker_ = std::thread([this] { Run(); });
  }

  void Stop(bool drain) {
    std::thread t;
    {
      std::unique_lock lk(mu_);
      if (!worker_.joinable()) return;
      if (!drain) queue_.clear();
      stopping_ = true;
      cv_.notify_all();
      // Moving the thread out lets join run without mu_, which Run needs in order to finish. It
      // also leaves worker_ not joinable, so a second Stop returns at once.
      t = std::move(worker_);
    }
    t.join();
  }

  void Drain() {
    std::unique_lock lk(mu_);
    // An empty queue is not enough: the last answer is popped before it is written, and busy_
    // covers that gap. Without a worker nothing would empty the queue, so the wait ends.
    cv_.wait(lk, [&] { return (queue_.empty() && !busy_) || !worker_.joinable(); });
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      LateAnswer a = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // Write waits for Redis. Holding mu_ through it would block OnAnswer on the prop
      // connection's thread.
      lk.unlock();
      Write(a);
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  static void Write(const LateAnswer& a) {
    if (!a.tracked) {
      // No card return of this process waits for this id: whatever it answers, the request it
      // belongs to stays unconfirmed.
      logs::Errorf("DissClubFriendsTx: prop answer for no request in flight: request:%s code:%d",
                   a.request_id, a.code);
      return;
    }
    const ReturnState to = a.succeeded ? ReturnState::kReturned : ReturnState::kRefused;
    // Only an open state may be replaced. If the entry already says returned or refused, is gone,
    // or belongs to another prop request, nothing changes and the log line says "unchanged".
    auto moved =
        MarkJournal(a.what.club, a.request_id, to, {ReturnState::kSending, ReturnState::kUnknown});
    const std::string journal =
        !moved ? "error " + moved.error().Text()
               : (*moved ? std::string(ReturnStateName(to)) : std::string("unchanged"));
    logs::Errorf(
        "DissClubFriendsTx: late answer of the card return, club:%d manager:%d cards:%d "
        "request:%s code:%d journal:%s",
        a.what.club, a.what.manager, a.what.cards, a.request_id, a.code, journal);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Tracked> tracked_;  // guarded by mu_
  // Track times, oldest first. Ids already answered or untracked stay until they age out, so this
  // can be longer than tracked_.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
  std::deque<LateAnswer> queue_;
  bool stopping_ = false;
  bool busy_ = false;
  std::thread worker_;
};

LateAnswers& Late() {
  // Built on first use. Its destructor joins a worker still running at exit but discards the
  // queue, so StopLateAnswers has to come first for queued answers to be written.
  static LateAnswers late;
  return late;
}

void OnLateAnswer(std::string_view request_id, bool succeeded, int8_t code) {
  Late().OnAnswer(request_id, succeeded, code);
}

}  // namespace

// These names are the stored format: ParseState and kMarkScript compare against them. After a
// rename, entries already in Redis would read as kUnknown and no longer match a `from` state.
std::string_view ReturnStateName(ReturnState s) {
  switch (s) {
    case ReturnState::kNone:
      return "";
    case ReturnState::kSending:
      return "sending";
    case ReturnState::kReturned:
      return "returned";
    case ReturnState::kRefused:
      return "refused";
    case ReturnState::kUnknown:
      return "unknown";
  }
  return "unknown";
}

std::string JournalKey(int64_t club) {
  return text::Sprintf("%sdissolve:%d", redis::kServiceKeyPrefix, club);
}

core::Result<JournalEntry> ReadJournal(int64_t club) {
  const std::vector<std::string> args{"HGETALL", JournalKey(club)};
  auto r = Do(args);
  if (!r) return r.error();
  JournalEntry e;
  // HGETALL answers a missing key with an empty array, which is how "no entry" comes back as kNone
  // without an error.
  if (r->type != redis::Reply::Type::kArray || r->elements.empty()) return e;
  e.state = ReturnState::kUnknown;  // an entry without a state field is still an entry
  // The reply is flat, field then value: "state", "returned", "cards", "30" takes two steps, at i
  // = 0 and i = 2. Unrecognised fields are skipped.
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    const std::string& f = r->elements[i].str;
    const std::string& v = r->elements[i + 1].str;
    if (f == "state") {
      e.state = ParseState(v);
    } else if (f == "manager") {
      e.manager = static_cast<uint32_t>(db::Atoi64(v));
    } else if (f == "cards") {
      e.cards = db::Atoi64(v);
    } else if (f == "prop_request") {
      e.prop_request = v;
    } else if (f == "request") {
      e.request = v;
    } else if (f == "at") {
      e.at = db::Atoi64(v);
    } else if (f == "event") {
      e.event = v == "1";
    }
  }
  return e;
}

// The script sees the time to live, 2592000 seconds, as ARGV[1] and passes the rest to HSET, so
// the pairs must stay complete and after it. Running as one script, it never shows readers the
// moment between DEL and HSET.
core::Error WriteJournal(int64_t club, const JournalEntry& e) {
  const std::vector<std::string> args{"EVAL",
                                      std::string(kWriteScript),
                                      "1",
                                      JournalKey(club),
                                      std::to_string(kJournalTTL.count()),
                                      "state",
                                      std::string(ReturnStateName(e.state)),
                                      "manager",
                                      std::to_string(e.manager),
                                      "cards",
                                      std::to_string(e.cards),
                                      "prop_request",
                                      e.prop_request,
                                      "request",
                                      e.request,
                                      "at",
                                      std::to_string(e.at),
                                      "event",
                                      e.event ? "1" : "0"};
  auto r = Do(args);
  return r ? core::Error{} : r.error();
}

core::Result<bool> MarkJournal(int64_t club, std::string_view prop_request, ReturnState to,
                               std::initializer_list<ReturnState> from) {
  std::vector<std::string> args{"EVAL",
                                std::string(kMarkScript),
                                "1",
                                JournalKey(club),
                                std::to_string(kJournalTTL.count()),
                                std::string(prop_request),
                                std::string(ReturnStateName(to))};
  // For {kSending, kUnknown} this adds ARGV[4] = "sending" and ARGV[5] = "unknown". An empty
  // `from` leaves the script's loop nothing to try, so the result is false.
  for (ReturnState s : from) args.emplace_back(ReturnStateName(s));
  auto r = Do(args);
  if (!r) return r.error();
  return r->integer == 1;
}

// The script checks EXISTS because a bare HSET would create an entry holding only `event`, which
// ReadJournal would report as kUnknown. A missing entry is not an error here.
core::Error MarkJournalEvent(int64_t club) {
  const std::vector<std::string> args{"EVAL", std::string(kEventScript), "1", JournalKey(club)};
  auto r = Do(args);
  return r ? core::Error{} : r.error();
}

// Unconditional, unlike MarkJournal: it removes the entry whichever attempt wrote it. Deleting a
// missing key is no error, so it can be repeated.
core::Error ClearJournal(int64_t club) {
  const std::vector<std::string> args{"DEL", JournalKey(club)};
  auto r = Do(args);
  return r ? core::Error{} : r.error();
}

void TrackPropRequest(const std::string& prop_request, int64_t club, uint32_t manager,
                      int64_t cards) {
  Late().Track(prop_request, Tracked{club, manager, cards, core::SteadyNow()});
}

void UntrackPropRequest(const std::string& prop_request) { Late().Untrack(prop_request); }

void InstallLateAnswers() {
  // Outside the call_once on purpose: a call after StopLateAnswers starts a new worker, while the
  // sink stays installed.
  Late().Start();
  // Once: propsrv keeps the sink for every client it makes.
  static std::once_flag installed;
  std::call_once(installed, [] { propsrv::SetLateAnswerSink(OnLateAnswer); });
}

void StopLateAnswers() { Late().Stop(/*drain=*/true); }

void DrainLateAnswersForTest() { Late().Drain(); }

}  // namespace models
