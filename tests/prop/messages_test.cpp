/*
 * Builds request, answer and heartbeat bodies in memory and checks them byte by byte at literal
 * offsets, so a shift in the wire layout fails here. Request tests call the production builders,
 * then read the buffer back through small little-endian readers that share no code with them.
 * Answer tests go the other way: AnswerBody lays out the bytes by hand and ReadAnswer with
 * FillData must recover the values. The last request test also passes a body through Encode and
 * Decode.
 */
#include "clients/prop/messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace prop {
namespace {

// Does no bounds check, so a test must assert the buffer size before it reads through this or the
// other helpers.
uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}
int64_t I64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  // Each byte is widened to 64 bits before the shift, because a plain byte promotes to int and
  // shifting that by 32 or more is undefined.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return static_cast<int64_t>(v);
}
// The range is half open: from is checked and to is not. Neighbouring fields can therefore share a
// boundary, such as 8 to 200 and then 200 onwards.
bool AllZero(const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}
std::string Text(const Bytes& b, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// With no session the entries start at 365 and take 12 bytes each, a 4-byte id and an 8-byte
// value, so one entry gives 365 + 12 = 377.
TEST(Request, ClubDissolveBodyIs377Bytes) {
  Bytes buf;
  auto id = BuildActionBody(buf, "club", 1001, {{258, 5}}, 0, {});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  ASSERT_EQ(buf.size(), 377u);
  EXPECT_EQ(U32(buf, 0), 1001u);
  EXPECT_EQ(U32(buf, 4), 1u);
  EXPECT_TRUE(AllZero(buf, 8, 200));
  // The explicit length 5 keeps the terminating NUL in the expected string; built from the literal
  // alone it would stop at "club".
  EXPECT_EQ(Text(buf, 200, 5), std::string("club\0", 5));
  EXPECT_TRUE(AllZero(buf, 204, 328));
  EXPECT_EQ(Text(buf, 328, 32), id->Str());
  EXPECT_TRUE(AllZero(buf, 360, 365));  // 4 zero bytes, flag 0
  EXPECT_EQ(U32(buf, 365), 258u);
  EXPECT_EQ(I64(buf, 369), 5);
}

// The session form puts a 4-byte hall id at 365 and 16 session bytes at 369, which moves the
// entries to 385: 385 + 12 = 397.
TEST(Request, SessionBodyIs397BytesWithTheTokenBytes) {
  const std::string token = "00112233445566778899aabbccddeeff";
  Bytes buf = {0xAA};  // appended after what the buffer already holds
  auto id = BuildActionWithSessionBody(buf, "club", 1001, 3, token, {{258, 5}}, 0, {});
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(buf.size(), 1 + 397u);
  const Bytes body(buf.begin() + 1, buf.end());
  EXPECT_EQ(U32(body, 365), 3u);
  const UUID session = StringToUUID(token);
  EXPECT_TRUE(std::equal(session.bytes.begin(), session.bytes.end(), body.begin() + 369));
  EXPECT_EQ(U32(body, 385), 258u);
  EXPECT_EQ(I64(body, 389), 5);

  // The same token written with dashes is not refused. The call succeeds and the 16 session bytes
  // go out as zeros.
  Bytes dashed;
  ASSERT_TRUE(BuildActionWithSessionBody(dashed, "club", 1001, 3,
                                         "00112233-4455-6677-8899-aabbccddeeff", {{258, 5}}, 0, {})
                  .has_value());
  EXPECT_TRUE(AllZero(dashed, 369, 385));
}

// The two kinds of text overflow differently. An ext string of 64 characters leaves its slot empty
// instead of being cut, while an optype over 64 characters is cut to 64. A fourth ext string is
// ignored.
TEST(Request, TextFields) {
  const std::string s63(63, 'e'), s64(64, 'f');
  struct Case {
    std::vector<std::string> ext;
    std::string optype;
    std::string want_ext[3];
    std::string want_optype;
  };
  const Case cases[] = {
      {{s63}, "promoter", {s63, "", ""}, "promoter"},
      {{s64, "dissolve"}, "club", {"", "dissolve", ""}, "club"},
      {{"a", "b", "c", "d"}, std::string(64, 'o'), {"a", "b", "c"}, std::string(64, 'o')},
      {{}, std::string(70, 'p'), {"", "", ""}, std::string(64, 'p')},
  };
  for (const auto& c : cases) {
    Bytes buf;
    ASSERT_TRUE(getWithoutSessionBuffer(buf, c.optype, 1, {}, 0, c.ext).has_value());
    ASSERT_EQ(buf.size(), kCommonSize);
    for (int i = 0; i < 3; ++i) {
      // Slots start at 8, 72 and 136, and the last one ends at 200, where the optype begins.
      const size_t at = 8 + 64 * i;
      EXPECT_EQ(Text(buf, at, c.want_ext[i].size()), c.want_ext[i]);
      EXPECT_TRUE(AllZero(buf, at + c.want_ext[i].size(), at + 64)) << i;
    }
    EXPECT_EQ(Text(buf, 200, c.want_optype.size()), c.want_optype);
    EXPECT_TRUE(AllZero(buf, 200 + c.want_optype.size(), 328));
  }
}

TEST(Request, OnlyTheLowestFlagBitIsSent) {
  for (uint8_t flag : {0, 1, 2, 3, 255}) {
    Bytes buf;
    ASSERT_TRUE(getWithoutSessionBuffer(buf, "getdata", 1, {}, flag, {}).has_value());
    // The flag is the last byte of the common part, so 2 is sent as 0 and 255 as 1.
    EXPECT_EQ(buf[364], flag & 1);
  }
}

TEST(Request, EntriesAreSortedByValue) {
  Bytes buf;
  // Ids 1, 2, 3 are already in order, so only a sort by value moves id 2 with -2 to the front. A
  // returned error that tests false means success.
  ASSERT_FALSE(sortPorps(buf, {{1, 5}, {2, -2}, {3, 9}}));
  ASSERT_EQ(buf.size(), 36u);
  EXPECT_EQ(U32(buf, 0), 2u);
  EXPECT_EQ(I64(buf, 4), -2);
  EXPECT_EQ(U32(buf, 12), 1u);
  EXPECT_EQ(I64(buf, 16), 5);
  EXPECT_EQ(U32(buf, 24), 3u);
  EXPECT_EQ(I64(buf, 28), 9);
  Bytes none;
  ASSERT_FALSE(sortPorps(none, {}));
  EXPECT_TRUE(none.empty());
}

TEST(Request, AtMostTenEntries) {
  Props ten, eleven;
  // Values fall as ids rise, from 99 for id 1 to 90 for id 10, so value order is the reverse of
  // the map's own order.
  for (int i = 1; i <= 10; ++i) ten[i] = 100 - i;
  eleven = ten;
  eleven[11] = 0;
  Bytes buf;
  auto ok = BuildActionBody(buf, "getdata", 1, ten, 1, {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(buf.size(), kCommonSize + 10 * kEntrySize);
  EXPECT_EQ(I64(buf, kCommonSize + 4), 90);  // smallest value first
  // Both builders must reject the eleventh entry before they write anything, since the caller's
  // buffer may already hold other data.
  for (bool session : {false, true}) {
    Bytes bad = {1, 2};
    auto r = session ? BuildActionWithSessionBody(bad, "x", 1, 1, "", eleven, 0, {})
                     : BuildActionBody(bad, "x", 1, eleven, 0, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "too many props: 11 (a request carries at most 10)");
    EXPECT_EQ(bad, (Bytes{1, 2}));  // nothing appended
  }
}

// ---------------------------------------------------------------------------------------------

Bytes AnswerBody(const std::string& id, int8_t code, uint32_t count,
                 std::vector<std::pair<int32_t, int64_t>> entries) {
  Bytes b(kAnswerHeadSize, 0);
  // Only the low byte is written, so counts here must stay below 256. The count is separate from
  // the entries so that tests can make the two disagree.
  b[4] = static_cast<uint8_t>(count);
  // The id field runs from 8 to 44, and the cap of 36 keeps a long id from running into the code
  // byte at 44.
  std::memcpy(b.data() + 8, id.data(), std::min<size_t>(id.size(), 36));
  b[44] = static_cast<uint8_t>(code);
  for (auto [pid, value] : entries) {
    const size_t at = b.size();
    // The id sits at 0 to 4 and the value at 12 to 20. A reader that took the value from the gap
    // between them would see 0xEE bytes and fail.
    b.resize(at + kAnswerEntrySize, 0xEE);  // the 8 unread bytes hold anything
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(pid) >> (8 * i));
    for (int i = 0; i < 8; ++i) {
      b[at + 12 + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
  }
  return b;
}

TEST(Answer, ReadsIdCodeAndEntries) {
  const std::string id = GenerateUUID().Str();
  const Bytes body = AnswerBody(id, 7, 4, {{258, 12}, {0, 99}, {259, -3}, {258, 40}});
  auto a = ReadAnswer(body);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->RequestID, id);
  EXPECT_EQ(a->Code, 7);
  Props data;
  a->FillData(data);
  EXPECT_EQ(data, (Props{{258, 40}, {259, -3}}));  // id 0 skipped, last value kept
}

// The number of entries read is the smaller of the count and what the body holds: count 9 with two
// entries gives two, count 1 with two gives one.
TEST(Answer, CountBeyondTheBodyYieldsOnlyTheEntriesPresent) {
  const Bytes body = AnswerBody("x", 0, 9, {{1, 10}, {2, 20}});
  auto a = ReadAnswer(body);
  ASSERT_TRUE(a.has_value());
  Props data;
  a->FillData(data);
  EXPECT_EQ(data, (Props{{1, 10}, {2, 20}}));
  const Bytes fewer = AnswerBody("x", 0, 1, {{1, 10}, {2, 20}});
  Props one;
  ReadAnswer(fewer)->FillData(one);
  EXPECT_EQ(one, (Props{{1, 10}}));
}

TEST(Answer, ShortBodiesAreRefused) {
  const Bytes full = AnswerBody(std::string(32, 'a'), 0, 0, {});
  // 44 bytes hold the whole id field but not the code byte that follows it, so this is the longest
  // of the refused sizes.
  for (size_t n : {0u, 39u, 40u, 44u}) {
    auto a = ReadAnswer(std::span<const uint8_t>(full.data(), n));
    ASSERT_FALSE(a.has_value()) << n;
    EXPECT_EQ(a.error().Text(), "short answer: " + std::to_string(n) + " bytes");
  }
  auto a = ReadAnswer(full);
  ASSERT_TRUE(a.has_value());
  // The id fills 32 of its 36 bytes, and the zero padding must not become part of the string.
  EXPECT_EQ(a->RequestID, std::string(32, 'a'));
}

TEST(Answer, FieldReaderYieldsZeroPastTheEnd) {
  const Bytes b = {1, 0, 0, 0, 2, 3};
  FieldReader r(b);
  EXPECT_EQ(r.ReadU32(), 1u);
  // A read that does not fit also uses up the remainder, so the bytes 2 and 3 are never returned
  // by the smaller reads below.
  EXPECT_EQ(r.ReadU32(), 0u);  // only 2 bytes left
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(r.ReadU8(), 0);
  EXPECT_EQ(r.ReadU64(), 0u);
}

// Codes 9 and -1 fail yet carry no text, so an empty error does not prove success; callers have to
// test the code as well. Code 7 counts as success although it is not zero.
TEST(ResultCodes, Table) {
  struct Case {
    int8_t code;
    bool success;
    const char* text;
  };
  const Case cases[] = {
      {0, true, ""},
      {1, false, "need try again"},
      {2, false, "user not logined"},
      {3, false, "invalid session"},
      {4, false, "data overflow"},
      {5, false, "user locked in room"},
      {6, false, "invalid param"},
      {7, true, ""},
      {8, false, "operated timeout"},
      {9, false, ""},
      {-1, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeIsSuccess(c.code), c.success) << int(c.code);
    EXPECT_EQ(ErrorOfCode(c.code).Text(), c.text) << int(c.code);
  }
  EXPECT_EQ(ErrorOfCode(8), ErrOperatedTimeout);  // the same value every time
}

TEST(Heartbeat, BodyAndEcho) {
  Bytes buf;
  WriteHeartbeat(buf, 10000, 7);
  ASSERT_EQ(buf.size(), 8u);
  EXPECT_EQ(U32(buf, 0), 10000u);
  EXPECT_EQ(U32(buf, 4), 7u);
  // The echo is the first four bytes read as a signed number. The second word is ignored, four
  // bytes are enough, and three give no value.
  auto echo = ReadHeartbeatEcho(buf);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(*echo, 10000);
  const Bytes neg = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(*ReadHeartbeatEcho(neg), -1);
  EXPECT_FALSE(ReadHeartbeatEcho(Bytes{1, 2, 3}).has_value());
}

TEST(Request, BodySurvivesTheFraming) {
  Message m(kMsgAction);
  const std::vector<std::string> ext = {"recharge"};
  auto id = BuildActionBody(m.MutableBody(), "promoter", 77, {{1, 2}, {3, 4}}, 0, ext);
  ASSERT_TRUE(id.has_value());
  // Copied before Encode, so the comparison does not depend on what encoding does to the message.
  const Bytes body(m.GetBody().begin(), m.GetBody().end());
  Bytes wire;
  Encode(m, wire);
  SpanReader r(wire);
  auto back = Decode(r);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(Bytes(back->GetBody().begin(), back->GetBody().end()), body);
  EXPECT_EQ(StringToUUID(Text(body, 328, 32)), *id);
}

}  // namespace
}  // namespace prop
