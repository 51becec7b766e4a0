// Prop server messages: the bodies carried inside the frames of framing.h.
//
// 4000 and 4001 are prop-change requests (with and without the player's session), 4002 their
// answer, 65535 the heartbeat and its answer. Bodies are little-endian records without padding,
// built here before the framing packs them and read here after it has unpacked them.
//
// Pure functions over caller-owned buffers; thread-safe. No allocation once the caller's
// buffer has grown to size (request bodies are appended to it in place).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "clients/prop/framing.h"
#include "core/error.h"

namespace prop {

inline constexpr uint16_t kMsgActionWithSession = 4000;  // service → server
inline constexpr uint16_t kMsgAction = 4001;             // service → server
inline constexpr uint16_t kMsgActionAnswer = 4002;       // server → service
inline constexpr uint16_t kMsgHeartbeat = 65535;         // both ways

// Prop id → value.
using Props = std::map<int32_t, int64_t>;

inline constexpr size_t kTextFieldSize = 64;
inline constexpr size_t kRequestIDFieldSize = 36;
inline constexpr size_t kCommonSize = 365;      // offsets 0..364 of a request body
inline constexpr size_t kSessionPartSize = 20;  // 4000 only: hall id and session
inline constexpr size_t kEntrySize = 12;        // request entry: id i32, value i64
inline constexpr size_t kMaxEntries = 10;
inline constexpr size_t kAnswerHeadSize = 45;  // 4002 up to and including the code byte
inline constexpr size_t kAnswerEntrySize = 20;

// One prop entry while sorting.
struct SortItem {
  int32_t DataID = 0;
  int64_t Value = 0;
};

// Up to ten SortItems ordered by Value ascending (Len, Less, Swap as a sort interface).
class SortList {
 public:
  size_t Len() const { return n_; }
  bool Less(size_t i, size_t j) const { return items_[i].Value < items_[j].Value; }
  void Swap(size_t i, size_t j) { std::swap(items_[i], items_[j]); }
  // False when the list already holds ten items.
  bool Add(SortItem item);
  void Sort();
  const SortItem* begin() const { return items_.data(); }
  const SortItem* end() const { return items_.data() + n_; }

 private:
  std::array<SortItem, kMaxEntries> items_{};
  size_t n_ = 0;
};

// Appends the common part of a request body (offsets 0..364) to `buf` and gives the request id
// it made (its Str() is the 32 digits at offset 328). ext texts of 64 bytes or more and missing
// ones are sent as 64 zero bytes; those after the third are not sent. The optype is cut to 64
// bytes. Only the lowest bit of `flag` is sent. More than ten props is an error and nothing is
// appended. The request id is `request_id` when given, otherwise a new one.
core::Result<UUID> getWithoutSessionBuffer(Bytes& buf, std::string_view optype, uint32_t user_id,
                                           const Props& props, uint8_t flag,
                                           std::span<const std::string> ext,
                                           const UUID* request_id = nullptr);

// Appends the prop entries: one as it is, several sorted by value ascending. More than ten is
// an error and nothing is appended.
core::Error sortPorps(Bytes& buf, const Props& props);

// The whole body of message 4001.
core::Result<UUID> BuildActionBody(Bytes& buf, std::string_view optype, uint32_t user_id,
                                   const Props& props, uint8_t flag,
                                   std::span<const std::string> ext,
                                   const UUID* request_id = nullptr);

// The whole body of message 4000: the common part, the hall id, the session (`session` read
// with StringToUUID: 16 zero bytes unless it is 32 hex digits), then the entries.
core::Result<UUID> BuildActionWithSessionBody(Bytes& buf, std::string_view optype, uint32_t user_id,
                                              uint32_t hall_id, std::string_view session,
                                              const Props& props, uint8_t flag,
                                              std::span<const std::string> ext,
                                              const UUID* request_id = nullptr);

// Little-endian field reader: a read past the end yields 0 and leaves the reader at the end.
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> data) : data_(data) {}
  uint8_t ReadU8();
  uint32_t ReadU32();
  uint64_t ReadU64();
  // Up to n bytes (fewer at the end).
  std::span<const uint8_t> Take(size_t n);
  void Skip(size_t n);
  size_t Remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The head of a 4002 answer. RequestID views the caller's body.
struct Answer {
  uint32_t Count = 0;                // entry count as sent
  std::string_view RequestID;        // the first 32 bytes of the request id field
  int8_t Code = 0;                   // result code
  std::span<const uint8_t> Entries;  // the bytes after the code

  // Calls fn(prop id, value) for each entry while the body lasts, at most Count times,
  // skipping prop id 0.
  template <class F>
  void ForEachEntry(F&& fn) const {
    FieldReader r(Entries);
    for (uint32_t i = 0; i < Count && !r.AtEnd(); ++i) {
      const auto id = static_cast<int32_t>(r.ReadU32());
      r.Skip(8);
      const auto value = static_cast<int64_t>(r.ReadU64());
      if (id != 0) fn(id, value);
    }
  }
  // Stores every entry in `data` (a repeated id keeps its last value).
  void FillData(Props& data) const;
};

// Reads a 4002 answer body. A body too short to hold the request id and the code byte (45
// bytes) is an error: "short answer: %d bytes".
core::Result<Answer> ReadAnswer(std::span<const uint8_t> body);

// Heartbeat body as the service sends it: ts then delay, u32 each.
inline constexpr size_t kHeartbeatSize = 8;
void WriteHeartbeat(Bytes& buf, uint32_t ts, uint32_t delay);
// The echoed ts of a heartbeat answer (first 4 bytes, signed); an error when shorter.
core::Result<int32_t> ReadHeartbeatEcho(std::span<const uint8_t> body);

// Result codes.
inline constexpr int8_t kCodeOK = 0;
inline constexpr int8_t kCodeOK7 = 7;
inline constexpr int8_t kCodeLocal = -1;  // a failure made by the client itself

extern const core::Error ErrNeedTryAgain;      // 1 "need try again"
extern const core::Error ErrUserNotLogined;    // 2 "user not logined"
extern const core::Error ErrInvalidSession;    // 3 "invalid session"
extern const core::Error ErrDataOverflow;      // 4 "data overflow"
extern const core::Error ErrUserLockedInRoom;  // 5 "user locked in room"
extern const core::Error ErrInvalidParam;      // 6 "invalid param"
extern const core::Error ErrOperatedTimeout;   // 8 "operated timeout"

// The error of a code: the table's value for 1..6 and 8; none for the others.
core::Error ErrorOfCode(int8_t code);
// True for the success codes 0 and 7.
inline bool CodeIsSuccess(int8_t code) { return code == kCodeOK || code == kCodeOK7; }

}  // namespace prop
