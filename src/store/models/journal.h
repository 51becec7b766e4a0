// The dissolution journal: one Redis hash per club being dissolved, in the service's Redis
// (redis::Client(), shared by every instance), so that a club's room cards go back to its
// manager once, whatever ends an attempt between the prop request and the commit.
//
//   key    "club-admin:dissolve:<club id>" (JournalKey), kept kJournalTTL from its last write
//   fields state         sending | returned | refused | unknown (see ReturnState)
//          manager       the manager's user id
//          cards         the amount returned (prop 258)
//          prop_request  the prop request's id (32 hex digits)
//          request       the HTTP request's id (X-Request-Id)
//          at            when the attempt wrote the entry, Unix seconds
//          event         "1" once the card-movement event is being handed to Kafka (noted
//                        before the send: a crash during it may lose the event, never double it)
//
// An attempt writes the entry (sending) before its prop request, records the prop server's
// outcome as soon as it is known, and removes the entry once its commit is known to have
// happened. An entry found by a later attempt tells what the earlier one left (models.h,
// DissClubFriendsTx). State changes that race (the caller's own outcome, a late answer, an
// operator's settlement) are conditional on the prop request id and the state they replace, in
// one server-side script, so a later write never undoes an outcome already known.
//
// Late answers: TrackPropRequest remembers, in this process, which club a prop request is for;
// an answer that comes after its caller gave up (propsrv::SetLateAnswerHandler) is queued and
// written to the journal by one worker thread, and logged with club, manager, amount and id.
//
// Thread-safe. Every call takes the default Redis client at the time of the call; Redis
// failures are errors (the Redis client bounds each command by its read time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace models {

// What an attempt knows of its card return.
enum class ReturnState {
  kNone,      // no entry
  kSending,   // written before the prop request; no outcome recorded (the attempt may have died)
  kReturned,  // the prop server confirmed the return
  kRefused,   // the prop server refused it, or nothing was sent
  kUnknown,   // sent, and no answer came (time-out, dropped connection, unmatched answer)
};
std::string_view ReturnStateName(ReturnState s);  // "", "sending", "returned", ...

struct JournalEntry {
  ReturnState state = ReturnState::kNone;
  uint32_t manager = 0;
  int64_t cards = 0;
  std::string prop_request;
  std::string request;
  int64_t at = 0;
  bool event = false;
};

// 30 days, refreshed by every write.
inline constexpr std::chrono::seconds kJournalTTL{30 * 24 * 3600};

std::string JournalKey(int64_t club);

// The club's entry; state kNone when it has none.
core::Result<JournalEntry> ReadJournal(int64_t club);
// Replaces the club's entry with `entry` whole.
core::Error WriteJournal(int64_t club, const JournalEntry& entry);
// Sets the state to `to` when the entry is still the attempt of `prop_request` and its state
// is one of `from`; false (no error) when it is not.
core::Result<bool> MarkJournal(int64_t club, std::string_view prop_request, ReturnState to,
                               std::initializer_list<ReturnState> from);
// Notes that the card-movement event is being handed to Kafka (an entry that exists only).
core::Error MarkJournalEvent(int64_t club);
core::Error ClearJournal(int64_t club);

// Late answers. The prop request `prop_request` returns `cards` to `manager` for `club`; its
// answer, when it comes after its caller gave up, updates the journal. Remembered for
// kTrackFor; Untrack forgets it at once (its answer came in time).
inline constexpr std::chrono::hours kTrackFor{24};
void TrackPropRequest(const std::string& prop_request, int64_t club, uint32_t manager,
                      int64_t cards);
void UntrackPropRequest(const std::string& prop_request);
// Installs the late-answer handler on the prop client (once; later calls do nothing).
void InstallLateAnswers();
// Writes the queued late answers and ends the worker thread (joined). Bounded by one Redis
// command per queued answer.
void StopLateAnswers();
// Tests: waits until the queued late answers are written.
void DrainLateAnswersForTest();

}  // namespace models
