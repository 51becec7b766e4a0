/*
 * Appends prop-change and heartbeat bodies to a caller's buffer, and parses answer bodies into
 * views or plain values. A request grows in order: the 365-byte common part, then for the session
 * variant a 20-byte hall and session part, then 12-byte entries. Both builders share the first and
 * last steps, and the common part checks the entry count before it touches the buffer, so a
 * refused request leaves it unchanged. Parsing runs through a bounded reader whose position never
 * passes the end. No state is shared between calls except the constant errors that result codes
 * map to.
 */
#include "clients/prop/messages.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace prop {

namespace {

// Shifting fixes the byte order whatever the host's: 0x01020304 is stored as 04 03 02 01. The
// caller must already have made room for the bytes.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

core::Error TooManyProps(size_t n) {
  return core::Error::New(
      text::Sprintf("too many props: %d (a request carries at most %d)", n, kMaxEntries));
}

// The pointer is taken after the resize, which may move the buffer. Id 5 with value -1 becomes 05
// 00 00 00 followed by eight FF bytes.
void AppendEntry(Bytes& buf, int32_t id, int64_t value) {
  const size_t at = buf.size();
  buf.resize(at + kEntrySize);
  PutU32(buf.data() + at, static_cast<uint32_t>(id));
  PutU64(buf.data() + at + 4, static_cast<uint64_t>(value));
}

}  // namespace

bool SortList::Add(SortItem item) {
  if (n_ == items_.size()) return false;
  items_[n_++] = item;
  return true;
}

// Sorts only the n_ filled slots; the default items behind them would otherwise mix in as zeros.
// std::sort is not stable, so the order of equal values is unspecified.
void SortList::Sort() {
  std::sort(items_.begin(), items_.begin() + n_,
            [](const SortItem& a, const SortItem& b) { return a.Value < b.Value; });
}

core::Result<UUID> getWithoutSessionBuffer(Bytes& buf, std::string_view optype, uint32_t user_id,
                                           const Props& props, uint8_t flag,
                                           std::span<const std::string> ext,
                                           const UUID* request_id) {
  if (props.size() > kMaxEntries) return TooManyProps(props.size());
  // Passing an id lets the caller send a body under an id it already holds.
  const UUID id = request_id != nullptr ? *request_id : GenerateUUID();
  const size_t at = buf.size();
  // Text fields are written into freshly zeroed bytes, so nothing of an earlier request can
  // show through.
  buf.resize(at + kCommonSize);
  uint8_t* p = buf.data() + at;
  std::memset(p, 0, kCommonSize);
  PutU32(p, user_id);
  PutU32(p + 4, static_cast<uint32_t>(props.size()));
  // The three fields start at offsets 8, 72 and 136 and end at 199. The strict size test leaves at
  // least one zero byte after each text that is copied.
  for (size_t i = 0; i < 3; ++i) {
    if (i < ext.size() && ext[i].size() < kTextFieldSize) {
      std::memcpy(p + 8 + kTextFieldSize * i, ext[i].data(), ext[i].size());
    }
  }
  // Unlike the ext texts, a long optype is cut rather than dropped, so one of 64 bytes or more
  // fills the field with no zero byte after it.
  std::memcpy(p + 200, optype.data(), std::min(optype.size(), kTextFieldSize));
  // 264..327 stay zero.
  id.StrTo(reinterpret_cast<char*>(p + 328));  // then 4 zero bytes
  p[364] = static_cast<uint8_t>(flag & 1);
  return id;
}

core::Error sortPorps(Bytes& buf, const Props& props) {
  // Checked here too because this can be called on its own; it also means Add below cannot refuse
  // an item, so its result is not needed.
  if (props.size() > kMaxEntries) return TooManyProps(props.size());
  if (props.size() == 1) {
    AppendEntry(buf, props.begin()->first, props.begin()->second);
    return {};
  }
  SortList list;
  // The map yields ids in ascending order, but the wire order follows the values: {1: 50, 2: 10}
  // is sent as id 2, then id 1. An empty map appends nothing.
  for (const auto& [id, value] : props) list.Add(SortItem{id, value});
  list.Sort();
  for (const SortItem& item : list) AppendEntry(buf, item.DataID, item.Value);
  return {};
}

core::Result<UUID> BuildActionBody(Bytes& buf, std::string_view optype, uint32_t user_id,
                                   const Props& props, uint8_t flag,
                                   std::span<const std::string> ext, const UUID* request_id) {
  auto id = getWithoutSessionBuffer(buf, optype, user_id, props, flag, ext, request_id);
  if (!id) return id;
  if (auto err = sortPorps(buf, props)) return err;
  return id;
}

core::Result<UUID> BuildActionWithSessionBody(Bytes& buf, std::string_view optype, uint32_t user_id,
                                              uint32_t hall_id, std::string_view session,
                                              const Props& props, uint8_t flag,
                                              std::span<const std::string> ext,
                                              const UUID* request_id) {
  auto id = getWithoutSessionBuffer(buf, optype, user_id, props, flag, ext, request_id);
  if (!id) return id;
  // Offsets count from the current end, so the buffer may already hold other bytes. Within the
  // body the hall id is at 365, the session at 369..384 and the entries start at 385; two entries
  // make 409 bytes.
  const size_t at = buf.size();
  buf.resize(at + kSessionPartSize);
  PutU32(buf.data() + at, hall_id);
  const UUID s = StringToUUID(session);
  std::memcpy(buf.data() + at + 4, s.bytes.data(), s.bytes.size());
  if (auto err = sortPorps(buf, props)) return err;
  return id;
}

// ---------------------------------------------------------------------------------------------
// Reading

uint8_t FieldReader::ReadU8() {
  if (Remaining() < 1) {
    pos_ = data_.size();
    return 0;
  }
  return data_[pos_++];
}

uint32_t FieldReader::ReadU32() {
  // With one to three bytes left, these are dropped rather than read as a partial number, and
  // loops that test AtEnd() stop.
  if (Remaining() < 4) {
    pos_ = data_.size();
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return v;
}

uint64_t FieldReader::ReadU64() {
  if (Remaining() < 8) {
    pos_ = data_.size();
    return 0;
  }
  uint64_t v = 0;
  // The cast must come before the shift: a byte promoted to int cannot be shifted by 32 or more.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return v;
}

// Gives a view into the reader's data, not a copy, so it is valid only as long as that data.
std::span<const uint8_t> FieldReader::Take(size_t n) {
  const size_t k = std::min(n, Remaining());
  auto out = data_.subspan(pos_, k);
  pos_ += k;
  return out;
}

// Capping the step keeps pos_ within the data; past it, the unsigned subtraction in Remaining()
// would wrap to a huge count.
void FieldReader::Skip(size_t n) { pos_ += std::min(n, Remaining()); }

// Ids already in the map but absent from the answer keep their values, as nothing is cleared
// first.
void Answer::FillData(Props& data) const {
  ForEachEntry([&](int32_t id, int64_t value) { data[id] = value; });
}

core::Result<Answer> ReadAnswer(std::span<const uint8_t> body) {
  // The request id and the code byte must both be there: a cut answer never reads as code 0.
  if (body.size() < kAnswerHeadSize) {
    return core::Error::New(text::Sprintf("short answer: %d bytes", body.size()));
  }
  FieldReader r(body);
  Answer a;
  // The first 4 bytes are passed over unread. The head adds up as 4 + 4 + 36 + 1 = 45 bytes.
  r.Skip(4);
  a.Count = r.ReadU32();
  const auto field = r.Take(kRequestIDFieldSize);
  // The size check above guarantees all 36 bytes of the field, so a fixed length of 32 stays
  // inside it.
  a.RequestID = std::string_view(reinterpret_cast<const char*>(field.data()), 32);
  a.Code = static_cast<int8_t>(r.ReadU8());
  // Count is not compared with the bytes present; ForEachEntry stops at whichever runs out first.
  // Like RequestID, this views the body, which must outlive the answer.
  a.Entries = body.subspan(kAnswerHeadSize);
  return a;
}

void WriteHeartbeat(Bytes& buf, uint32_t ts, uint32_t delay) {
  const size_t at = buf.size();
  buf.resize(at + kHeartbeatSize);
  PutU32(buf.data() + at, ts);
  PutU32(buf.data() + at + 4, delay);
}

core::Result<int32_t> ReadHeartbeatEcho(std::span<const uint8_t> body) {
  if (body.size() < 4) {
    return core::Error::New(text::Sprintf("short heartbeat answer: %d bytes", body.size()));
  }
  // Bytes after the fourth are ignored, so a longer body is accepted.
  return static_cast<int32_t>(FieldReader(body).ReadU32());
}

// ---------------------------------------------------------------------------------------------
// Result codes

const core::Error ErrNeedTryAgain = core::Error::New("need try again");
const core::Error ErrUserNotLogined = core::Error::New("user not logined");
const core::Error ErrInvalidSession = core::Error::New("invalid session");
const core::Error ErrDataOverflow = core::Error::New("data overflow");
const core::Error ErrUserLockedInRoom = core::Error::New("user locked in room");
const core::Error ErrInvalidParam = core::Error::New("invalid param");
const core::Error ErrOperatedTimeout = core::Error::New("operated timeout");

// An empty error does not by itself mean success: 0 and 7 give one, but so does an unlisted code
// such as 9. CodeIsSuccess tells them apart.
core::Error ErrorOfCode(int8_t code) {
  switch (code) {
    case 1:
      return ErrNeedTryAgain;
    case 2:
      return ErrUserNotLogined;
    case 3:
      return ErrInvalidSession;
    case 4:
      return ErrDataOverflow;
    case 5:
      return ErrUserLockedInRoom;
    case 6:
      return ErrInvalidParam;
    case 8:
      return ErrOperatedTimeout;
    default:
      return {};
  }
}

}  // namespace prop
