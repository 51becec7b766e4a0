/*
 * Runs the framing codec both ways: bodies are encoded, or frames are built by hand, then decoded
 * and compared with what went in. The hand-built frames carry lengths, flags and sizes that do not
 * match their contents, which is how the decode faults are reached. Separate tests take the
 * packing steps, the substitution tables, zlib, subpack reassembly, message reuse, UUIDs and the
 * buffer pools on their own. The substitution tables are process-wide state, so the test that
 * replaces them must put the defaults back for the tests after it.
 */
#include "clients/prop/framing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <set>
#include <thread>

#include "clients/prop/bounded_queue.h"
#include "core/text.h"

namespace prop {
namespace {

// The i >> 8 term keeps the sequence from repeating every 256 bytes: with seed 1, b[0] is 1 but
// b[256] is 2. Swapped or repeated chunks therefore show up in a comparison.
Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

uint16_t U16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const Bytes& b, size_t at) {
  // A byte is promoted to int before the shift, so the top one is made unsigned first; 0x80 or
  // more shifted by 24 would not fit a signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

Bytes EncodeBody(uint16_t id, const Bytes& body, std::optional<MsgBaseRoute> route = {}) {
  Message m(id);
  m.SetBody(body);
  m.SetRoute(route);
  Bytes out;
  Encode(m, out);
  return out;
}

// A frame written field by field, as a peer might send it.
struct RawFrame {
  // Written as it stands: Len, Flag and Offset are not derived from the other members, so a test
  // can announce 40 bytes and supply fewer.
  MsgHeader h{};
  std::optional<MsgBaseRoute> route{};
  Bytes body{};
  std::optional<MsgSubpackHeader> sub{};

  void AppendTo(Bytes& out) const {
    // One scratch buffer serves the three headers because the subpack header, at 28 bytes, is the
    // largest; the others take 8 and 24.
    uint8_t tmp[kSubpackHeaderSize];
    h.WriteTo(tmp);
    out.insert(out.end(), tmp, tmp + kHeaderSize);
    if (route) {
      route->WriteTo(tmp);
      out.insert(out.end(), tmp, tmp + kRouteSize);
    }
    out.insert(out.end(), body.begin(), body.end());
    // The subpack header trails the chunk, so a reader has to work out the chunk's length from Len
    // before it can find this header.
    if (sub) {
      sub->WriteTo(tmp);
      out.insert(out.end(), tmp, tmp + kSubpackHeaderSize);
    }
  }
};

// An unpacked subpack frame without route: Len = 8 + chunk + 28.
RawFrame Subpack(UUID guid, uint32_t index, const Bytes& chunk, uint32_t total) {
  RawFrame f;
  f.h.Flag = kFlagSubpack;  // not packed: the body is taken as it is
  f.h.MessageID = 7;
  f.h.Len = static_cast<uint16_t>(kHeaderSize + chunk.size() + kSubpackHeaderSize);
  f.body = chunk;
  // Both sizes count the 8-byte header of the joined message as well as its body: a total of 30 is
  // announced as 38.
  f.sub = MsgSubpackHeader{guid, total + 8, total + 8, index};
  return f;
}

UUID Guid(uint8_t b) {
  UUID u;
  u.bytes.fill(b);
  return u;
}

// ---------------------------------------------------------------------------------------------

TEST(Frame, EmptyBodyIsABareHeaderWithNoMaskDrawn) {
  Message m(65535);
  Bytes out;
  Encode(m, out);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(U16(out, 0), 8);
  EXPECT_EQ(U16(out, 2), 65535);
  EXPECT_EQ(out[4], 0);                           // Mask
  EXPECT_EQ(out[5], kFlagDefault | kFlagPacked);  // nothing packed, nothing cleared
  EXPECT_EQ(out[7], 8);
  SpanReader r(out);
  auto back = Decode(r);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(back->GetBody().empty());
}

TEST(Frame, DefaultFlagsLeaveAsMaskedSubstitutedPackedWithZlibCleared) {
  const Bytes body = Pattern(10);
  const Bytes out = EncodeBody(4001, body);
  ASSERT_EQ(out.size(), 18u);
  EXPECT_EQ(U16(out, 0), 18);
  // 0x46 is the packed, mask and substitute bits together. The zlib bit of the default flags is
  // gone, so the receiver does not inflate a body that was never compressed.
  EXPECT_EQ(out[5], 0x46);
  EXPECT_NE(Bytes(out.begin() + 8, out.end()), body);
  SpanReader r(out);
  auto back = Decode(r);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(Bytes(back->GetBody().begin(), back->GetBody().end()), body);
  EXPECT_EQ(back->GetMessageID(), 4001);
}

TEST(Frame, RouteFrameCarriesOffset32AndTheRoute) {
  MsgBaseRoute route{GenerateUUID(), 11, 22, 33, 44};
  const Bytes body = Pattern(5);
  const Bytes out = EncodeBody(9, body, route);
  // 8 bytes of header, 24 of route and 5 of body. Offset, checked below, is 32 because it points
  // at the body, behind the route.
  ASSERT_EQ(out.size(), 37u);
  EXPECT_EQ(U16(out, 0), 37);
  EXPECT_EQ(out[7], 32);
  EXPECT_TRUE(out[5] & kFlagRoute);
  EXPECT_TRUE(std::equal(route.GUID.bytes.begin(), route.GUID.bytes.end(), out.begin() + 8));
  // The GUID fills bytes 8 to 23, so the two server values start at 24.
  EXPECT_EQ(U16(out, 24), 11);
  EXPECT_EQ(U16(out, 26), 22);
  SpanReader r(out);
  auto back = Decode(r);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_NE(back->GetRoute(), nullptr);
  EXPECT_EQ(*back->GetRoute(), route);
  EXPECT_EQ(Bytes(back->GetBody().begin(), back->GetBody().end()), body);
  route.Swap();
  EXPECT_EQ(route.FromServer, 22);
  EXPECT_EQ(route.ToServer, 11);
}

TEST(Frame, SubpacksStartAboveTheThreshold) {
  struct Case {
    size_t body;
    bool route;
    size_t frames;
  };
  // The limit for a single frame is 8192 bytes with its headers: 8 + 8184 and 32 + 8160 just fit,
  // and one more body byte splits the message in two.
  const Case cases[] = {{8184, false, 1}, {8185, false, 2}, {8160, true, 1}, {8161, true, 2}};
  for (const auto& c : cases) {
    std::optional<MsgBaseRoute> route;
    if (c.route) route = MsgBaseRoute{};
    const Bytes body = Pattern(c.body);
    const Bytes out = EncodeBody(1, body, route);
    size_t frames = 0;
    // Steps from frame to frame by the Len each one carries. This ends only because the encoder
    // writes a nonzero Len; a zero would loop forever.
    for (size_t at = 0; at < out.size(); at += U16(out, at)) ++frames;
    EXPECT_EQ(frames, c.frames) << c.body << " route " << c.route;
    SpanReader r(out);
    auto back = Decode(r);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(Bytes(back->GetBody().begin(), back->GetBody().end()), body);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(Frame, ThirteenThousandBytesLeaveInThreeSubpacks) {
  const Bytes body = Pattern(13000);
  const Bytes out = EncodeBody(4002, body);
  // Chunks hold at most 6000 bytes, so the last one takes the remaining 1000. The frames measure
  // 6036, 6036 and 1036 bytes.
  const size_t chunks[] = {6000, 6000, 1000};
  size_t at = 0;
  UUID guid;
  for (uint32_t k = 0; k < 3; ++k) {
    ASSERT_LT(at, out.size());
    const size_t len = U16(out, at);
    EXPECT_EQ(len, 8 + chunks[k] + 28);
    EXPECT_EQ(out[at + 5], 0x47);  // packed, masked, substituted, subpack
    const size_t sub = at + 8 + chunks[k];
    UUID g;
    std::memcpy(g.bytes.data(), out.data() + sub, 16);
    // The first frame's GUID is the reference: subpacks of one message must share it, or the
    // decoder refuses to join them.
    if (k == 0) guid = g;
    EXPECT_EQ(g, guid);
    EXPECT_EQ(U32(out, sub + 16), 13008u);  // MessageSize
    EXPECT_EQ(U32(out, sub + 20), 13008u);  // RealSize
    EXPECT_EQ(U32(out, sub + 24), k);       // Index
    at += len;
  }
  EXPECT_EQ(at, out.size());
  // The high nibble of byte 6 is the version, 4, and the top two bits of byte 8 are 01, the same
  // shape the UUID tests expect of GenerateUUID.
  EXPECT_EQ(guid.bytes[6] >> 4, 4);
  EXPECT_EQ(guid.bytes[8] >> 6, 1);

  SpanReader r(out);
  Decoder d;
  auto back = d.Decode(r);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(Bytes(back->GetBody().begin(), back->GetBody().end()), body);
  // The joined message's header holds the full 8 + 13000, not the 6036 of the first frame.
  EXPECT_EQ(back->GetHeader()->Len, 13008);
  // The reassembly state is kept for the next message of the same size.
  SpanReader again(out);
  auto second = d.Decode(again);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(Bytes(second->GetBody().begin(), second->GetBody().end()), body);
}

// Reference mask of the sender: XOR with M, then M ^= i mod 256; gives the final M.
uint8_t MaskForward(Bytes& b, uint8_t m) {
  // Three zero bytes with m = 5 become 5, 5, 4 and the function returns 6. The mask changes by
  // position only, never by data, so a receiver given the final value can run the steps backwards
  // and recover each byte.
  for (size_t i = 0; i < b.size(); ++i) {
    b[i] ^= m;
    m ^= static_cast<uint8_t>(i);
  }
  return m;
}

TEST(Packing, UnmaskingUndoesEveryStartingMask) {
  // The lengths sit on both sides of 256, where the position added to the mask wraps to 0 again.
  for (size_t n : {1u, 2u, 255u, 256u, 257u, 700u}) {
    const Bytes body = Pattern(n, static_cast<uint8_t>(n));
    for (int start = 0; start < 256; ++start) {
      Bytes b = body;
      MsgHeader h;
      h.Flag = kFlagPacked | kFlagMask;
      h.Mask = MaskForward(b, static_cast<uint8_t>(start));
      // The result is an error value that tests false on success, which is why success is asserted
      // with ASSERT_FALSE here and in the tests below.
      ASSERT_FALSE(unpackByHeader(h, b));
      ASSERT_EQ(b, body) << "n " << n << " start " << start;
    }
  }
}

TEST(Packing, HeaderCarriesTheFinalMaskNotTheStartingOne) {
  const Bytes body = Pattern(300);
  // With the length fixed, the final mask is the starting mask XORed with a constant, so different
  // finals prove different starts.
  std::set<int> finals;
  for (int round = 0; round < 32; ++round) {
    Bytes b = body;
    MsgHeader h;
    h.Flag = kFlagMask;
    PackBody(b, &h);
    EXPECT_EQ(h.Flag, kFlagMask | kFlagPacked);
    EXPECT_EQ(h.Len, 8 + 300);
    Bytes ref = body;
    // The first byte is XORed with the starting mask before that mask changes, and no substitution
    // is asked for, so comparing it with the plain byte gives the start back.
    const uint8_t start = static_cast<uint8_t>(b[0] ^ body[0]);
    EXPECT_EQ(h.Mask, MaskForward(ref, start));
    EXPECT_EQ(ref, b);
    finals.insert(h.Mask);
    ASSERT_FALSE(unpackByHeader(h, b));
    EXPECT_EQ(b, body);
  }
  EXPECT_GT(finals.size(), 1u);  // the starting mask is drawn afresh
}

TEST(Packing, PackedBitStopsASecondPackAndLenIs16Bit) {
  Bytes b = Pattern(20);
  MsgHeader h;
  h.Flag = kFlagPacked | kFlagDefault;
  h.Len = 0;
  h.Offset = 0;
  PackBody(b, &h);
  EXPECT_EQ(b, Pattern(20));
  // Skipping the pack still lifts Len and Offset from 0 to the bare header's 8; the 20 body bytes
  // are not counted in.
  EXPECT_EQ(h.Len, 8);
  EXPECT_EQ(h.Offset, 8);

  Bytes big = Pattern(70000);
  MsgHeader w;
  w.Flag = kFlagSubstitute;
  PackBody(big, &w);
  // 70008 does not fit 16 bits and wraps to 4472. PackBody does not split bodies, so a caller must
  // keep them within range for Len to be true.
  EXPECT_EQ(w.Len, static_cast<uint16_t>(8 + 70000));
  PackBody(b, nullptr);  // a default header, used and discarded
}

TEST(Tables, DefaultTableAndTheReceiveRelation) {
  const Tables& t = DefaultTables();
  EXPECT_EQ(t.send[0], 29);
  EXPECT_EQ(t.send[1], 196);
  // The three values checked fit send[x] = (167x + 29) mod 256, which gives 118 here. As 167 is
  // odd, that formula maps the 256 bytes one to one.
  EXPECT_EQ(t.send[255], (167 * 255 + 29) % 256);
  // recv holds the complement of the inverse: send[0] is 29, so recv[29] is 255, and inverting it
  // gives 0 back.
  for (int x = 0; x < 256; ++x) EXPECT_EQ(static_cast<uint8_t>(~t.recv[t.send[x]]), x);
  std::string hex;
  for (int x = 0; x < 256; ++x) hex += text::Sprintf("%02x", t.send[x]);
  auto parsed = ParseSendTable(hex);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->send, t.send);
  EXPECT_EQ(parsed->recv, t.recv);
  auto empty = ParseSendTable("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->send, t.send);
}

TEST(Tables, RefusesTextsThatAreNotAPermutation) {
  std::string identity;
  for (int x = 0; x < 256; ++x) identity += text::Sprintf("%02X", x);
  ASSERT_TRUE(ParseSendTable(identity).has_value());  // upper case is fine
  std::string dup = identity;
  // Two digits make one value, so this overwrites entry 7 with 3: the value 3 now appears twice
  // and 7 not at all.
  dup.replace(2 * 7, 2, "03");
  struct Case {
    std::string hex;
    std::string want;
  };
  // Positions in the messages count from 0. The second text has the right length and its 'f' at
  // 510 is valid, so the fault is the 'g' at 511.
  const Case cases[] = {
      {identity.substr(2),
       "send_table must be 512 hexadecimal digits (send[0..255]), got 510 "
       "characters"},
      {identity.substr(0, 510) + "fg", "not a hexadecimal digit at 511"},
      {dup, "not a permutation of the byte values 0-255: value 3 appears at positions 3 and 7"},
  };
  for (const auto& c : cases) {
    auto r = ParseSendTable(c.hex);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_TRUE(SetSendTable(c.hex));
  }
}

TEST(Tables, ACustomTableSubstitutesBothWays) {
  std::array<uint8_t, 256> send;
  // x to 255 - x is a permutation, which MakeTables needs, and it is its own inverse.
  for (int x = 0; x < 256; ++x) send[x] = static_cast<uint8_t>(255 - x);
  const Tables t = MakeTables(send).value();
  const Bytes body = Pattern(64);
  Bytes b = body;
  MsgHeader h;
  h.Flag = kFlagSubstitute;
  PackBody(b, &h, t);
  for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], 255 - body[i]);
  // PackBody has set the packed bit in h, so the same header can go straight to the unpacking
  // side.
  ASSERT_FALSE(unpackByHeader(h, b, t));
  EXPECT_EQ(b, body);
  // The process's tables: both ends must agree, so a frame written with one pair does not
  // read back with another.
  Message m(1);
  m.SetBody(body);
  Bytes out;
  Encode(m, out, t);
  SpanReader r(out);
  auto back = Decode(r);
  // Tables that do not match go unnoticed by the decoder: it returns a message, only with the
  // wrong bytes in it.
  ASSERT_TRUE(back.has_value());
  EXPECT_NE(Bytes(back->GetBody().begin(), back->GetBody().end()), body);
  SetTables(t);
  SpanReader r2(out);
  back = Decode(r2);
  // The defaults go back before the assertion, because a failed ASSERT leaves the test at once and
  // later tests would then run with the custom table.
  SetTables(DefaultTables());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Bytes(back->GetBody().begin(), back->GetBody().end()), body);
}

TEST(Zlib, LevelZeroIsNeverShorterAndInflatesBack) {
  // A stored deflate block holds at most 65535 bytes, so 70000 also covers output made of more
  // than one block.
  for (size_t n : {1u, 100u, 70000u}) {
    const Bytes body(n, 'a');
    Bytes z;
    Zlib().Compress(body, z);
    EXPECT_GT(z.size(), n);
    auto back = zlibUnCompress(z);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, body);
  }
}

Bytes Deflate9(const Bytes& in) {
  // n goes in as the room available and comes back as the size used, to which the buffer is then
  // cut. compressBound gives room enough for the worst case.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
  EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), 9), Z_OK);
  out.resize(n);
  return out;
}

TEST(Zlib, ReceivedZlibBodiesInflateAndBadOnesFailTheDecode) {
  const Bytes plain(5000, 'x');
  const Bytes z = Deflate9(plain);
  // Without mask or substitute bits, unpacking this body is inflation alone.
  RawFrame good{.h = {.Len = static_cast<uint16_t>(8 + z.size()), .Flag = kFlagPacked | kFlagZlib},
                .body = z};
  Bytes wire;
  good.AppendTo(wire);
  RawFrame bad = good;
  // Only a byte changes, not the length, so the frame behind it still starts where the decoder
  // looks for it.
  bad.body[0] = 0x00;  // not a zlib header
  bad.AppendTo(wire);
  // This frame is complete by its own Len of 12; it is the zlib stream inside that stops early.
  // The "unexpected EOF" below thus comes from inflating, not from reading the wire.
  RawFrame cut{.h = {.Len = 8 + 4, .Flag = kFlagPacked | kFlagZlib},
               .body = Bytes(z.begin(), z.begin() + 4)};
  cut.AppendTo(wire);

  SpanReader r(wire);
  Decoder d;
  auto m = d.Decode(r);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(Bytes(m->GetBody().begin(), m->GetBody().end()), plain);
  // The frame is consumed before its body fails to unpack, so the same decoder can go on with the
  // next one.
  m = d.Decode(r);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text().rfind("failed to unpack body: zlib: ", 0), 0u) << m.error().Text();
  m = d.Decode(r);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "failed to unpack body: unexpected EOF");
}

TEST(Zlib, InflationIsBounded) {
  // One byte over the limit. Zeros compress to a small fraction of that, so the size of the input
  // gives no warning and the output itself has to be counted.
  const Bytes zeros(kMaxUnpackedSize + 1, 0);
  auto r = zlibUnCompress(Deflate9(zeros));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), text::Sprintf("zlib: output exceeds %d bytes", kMaxUnpackedSize));
}

// ---------------------------------------------------------------------------------------------
// Decode faults

TEST(Decode, StreamAndHeaderFaultsHaveTheirTexts) {
  auto frame = [](RawFrame f) {
    Bytes b;
    f.AppendTo(b);
    return b;
  };
  const Bytes whole = frame({.h = {.Len = 12, .Flag = 0}, .body = {1, 2, 3, 4}});
  struct Case {
    const char* name;
    Bytes wire;
    std::string want;
    // True only if the input ends just before a read begins; a cut inside a read and a bad length
    // both leave it false.
    bool eof;
  };
  // A Len of 40 leaves room for a route, so the read is tried and hits the end, while a Len of 8
  // is refused even though route bytes follow. An Offset of 32 asks for a route just as the flag
  // does. A subpack frame needs 8 + 28 = 36 bytes, so 35 is an error, and 40 means a 4-byte chunk:
  // two bytes are a cut chunk, four leave only the subpack header missing.
  const Case cases[] = {
      {"nothing", {}, "failed to reading message header: EOF", true},
      {"short header", {1, 2, 3}, "failed to reading message header: unexpected EOF", false},
      {"Len 0", frame({.h = {.Len = 0}}), "message length error", false},
      {"route flag, no route", frame({.h = {.Len = 40, .Flag = kFlagRouteIn}}),
       "failed to reading message route header: EOF", true},
      {"route flag, short frame",
       frame({.h = {.Len = 8, .Flag = kFlagRouteIn}, .route = MsgBaseRoute{}}),
       "message length error", false},
      {"Offset says route", frame({.h = {.Len = 40, .Offset = 32}}),
       "failed to reading message route header: EOF", true},
      {"body missing", frame({.h = {.Len = 12}}), "failed to reading body: EOF", true},
      {"body cut", Bytes(whole.begin(), whole.end() - 1), "failed to reading body: unexpected EOF",
       false},
      {"subpack shorter than its headers", frame({.h = {.Len = 35, .Flag = kFlagSubpack}}),
       "message length error", false},
      {"subpack chunk cut", frame({.h = {.Len = 40, .Flag = kFlagSubpack}, .body = {1, 2}}),
       "failed to reading subpack message: unexpected EOF", false},
      {"subpack header missing",
       frame({.h = {.Len = 40, .Flag = kFlagSubpack}, .body = {1, 2, 3, 4}}),
       "failed to reading message subpack: EOF", true},
  };
  for (const auto& c : cases) {
    SpanReader r(c.wire);
    Decoder d;
    auto m = d.Decode(r);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().Text(), c.want) << c.name;
    EXPECT_EQ(d.IsEOF(), c.eof) << c.name;
  }
}

TEST(Decode, ForeignGuidIsAnError) {
  Bytes wire;
  Subpack(Guid(1), 0, Pattern(10), 30).AppendTo(wire);
  Subpack(Guid(2), 1, Pattern(10), 30).AppendTo(wire);
  SpanReader r(wire);
  auto m = Decode(r);
  ASSERT_FALSE(m.has_value());
  // The GUID being joined comes first, the arriving one second. 46 is the frame's Len: 8 + 10 +
  // 28.
  EXPECT_EQ(m.error().Text(),
            "subpack guid error [1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1] != "
            "[2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2], total length: 46");
}

TEST(Decode, LaterSubpackWithNothingBeingJoinedIsAnError) {
  // Also after a message completed: its GUID no longer admits more bytes.
  for (bool after_complete : {false, true}) {
    Bytes wire;
    // Ten bytes of ten: a single subpack completes the message.
    if (after_complete) Subpack(Guid(3), 0, Pattern(10), 10).AppendTo(wire);
    Subpack(Guid(3), 1, Pattern(10), 10).AppendTo(wire);
    SpanReader r(wire);
    Decoder d;
    if (after_complete) {
      ASSERT_TRUE(d.Decode(r).has_value());
    }
    auto m = d.Decode(r);
    ASSERT_FALSE(m.has_value());
    // The GUID held by the decoder reads as zeros when no message is being joined, both at the
    // start and after one has completed.
    EXPECT_EQ(m.error().Text().rfind("subpack guid error [0 0 0", 0), 0u) << m.error().Text();
  }
}

TEST(Decode, EmptySubpacksAreDroppedAndTheNextFrameIsRead) {
  Bytes wire;
  RawFrame none = Subpack(Guid(4), 0, Pattern(3), 3);
  // A zero in either size is enough to have the frame skipped, so this one clears MessageSize and
  // the next RealSize.
  none.sub->MessageSize = 0;
  none.AppendTo(wire);
  RawFrame none2 = Subpack(Guid(4), 0, Pattern(3), 3);
  none2.sub->RealSize = 0;
  none2.AppendTo(wire);
  Subpack(Guid(5), 0, Pattern(4, 9), 8).AppendTo(wire);
  Subpack(Guid(5), 1, Pattern(4, 13), 8).AppendTo(wire);
  SpanReader r(wire);
  // One call reads four frames: two are dropped without an error and the other two are joined.
  auto m = Decode(r);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  Bytes want = Pattern(4, 9);
  const Bytes tail = Pattern(4, 13);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(m->GetBody().begin(), m->GetBody().end()), want);
  EXPECT_EQ(m->GetHeader()->Len, 16);
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(Decode, ReassemblyIsBounded) {
  {  // a joined size beyond the limit
    Bytes wire;
    // The announced size is refused on the first frame, before anything near that many bytes has
    // arrived.
    Subpack(Guid(6), 0, Pattern(4), kMaxMessageSize + 1).AppendTo(wire);
    SpanReader r(wire);
    auto m = Decode(r);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text().rfind("subpack message size error", 0), 0u);
  }
  {  // MessageSize below Offset
    Bytes wire;
    RawFrame f = Subpack(Guid(6), 0, Pattern(4), 4);
    // 3 is less than the 8-byte header that the size must include, so no body length can be worked
    // out from it.
    f.sub->MessageSize = 3;
    f.AppendTo(wire);
    SpanReader r(wire);
    auto m = Decode(r);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text().rfind("subpack message size error", 0), 0u);
  }
  {  // frames that never fill the message
    Bytes wire;
    // Empty chunks bring the message no nearer to its 100 bytes, so only the frame count can stop
    // it. The loop includes kMaxSubpacks and so sends one frame more than is allowed.
    for (uint32_t i = 0; i <= kMaxSubpacks; ++i) Subpack(Guid(7), i, {}, 100).AppendTo(wire);
    SpanReader r(wire);
    auto m = Decode(r);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), text::Sprintf("too many subpacks: more than %d frames for one "
                                              "message",
                                              kMaxSubpacks));
  }
  {  // bytes beyond the announced size are not kept
    Bytes wire;
    Subpack(Guid(8), 0, Pattern(6), 10).AppendTo(wire);
    Subpack(Guid(8), 1, Pattern(6, 50), 10).AppendTo(wire);
    SpanReader r(wire);
    auto m = Decode(r);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    // The chunks bring 6 + 6 bytes for a body of 10; the last two are dropped and the message
    // still succeeds.
    EXPECT_EQ(m->GetBody().size(), 10u);
  }
}

TEST(Decode, AnIndexZeroSubpackStartsOver) {
  Bytes wire;
  Subpack(Guid(9), 0, Pattern(5), 10).AppendTo(wire);  // never finished
  // A different GUID is accepted here because the index is 0: the half-joined message is discarded
  // without an error.
  Subpack(Guid(10), 0, Pattern(5, 3), 10).AppendTo(wire);
  Subpack(Guid(10), 1, Pattern(5, 4), 10).AppendTo(wire);
  SpanReader r(wire);
  auto m = Decode(r);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // The first byte is 3 if the second message was kept, and 1 if bytes of the abandoned one
  // remained.
  EXPECT_EQ(m->GetBody()[0], Pattern(5, 3)[0]);
}

// The stream cut at every byte: whole messages before the cut decode, the cut one fails with
// EOF exactly at a frame boundary and "unexpected EOF" inside a frame; nothing else happens.
TEST(Decode, EverySplitPoint) {
  Bytes wire;
  std::vector<size_t> ends;        // where each message ends
  std::set<size_t> boundaries{0};  // where each frame ends
  auto add = [&](const Bytes& frame_bytes) {
    // Must run before the bytes are appended, as wire.size() is still the offset at which this
    // message starts.
    for (size_t at = 0; at < frame_bytes.size(); at += U16(frame_bytes, at)) {
      boundaries.insert(wire.size() + at + U16(frame_bytes, at));
    }
    wire.insert(wire.end(), frame_bytes.begin(), frame_bytes.end());
    ends.push_back(wire.size());
  };
  add(EncodeBody(65535, {}));
  add(EncodeBody(4001, Pattern(377)));
  add(EncodeBody(4002, Pattern(60), MsgBaseRoute{GenerateUUID(), 1, 2, 3, 4}));
  // Leaves in three frames, so some cuts fall on a frame boundary in the middle of a message.
  add(EncodeBody(4002, Pattern(13000)));
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SpanReader r(std::span<const uint8_t>(wire.data(), cut));
    Decoder d;
    size_t got = 0;
    // A placeholder that the loop overwrites at once; when the loop ends, m holds the error that
    // stopped it.
    core::Result<Message> m = Message();
    while ((m = d.Decode(r)).has_value()) ++got;
    // Counts the messages that end at or before the cut. The first ends at 8 and the second at
    // 393, so a cut at 7 expects none, at 8 one and at 393 two.
    const size_t want = std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin();
    ASSERT_EQ(got, want) << "cut " << cut;
    // A stream that ends between two reads is the peer closing (EOF); inside one read it is
    // "unexpected EOF". Frame boundaries are always between reads.
    const std::string& t = m.error().Text();
    ASSERT_EQ(t.rfind("failed to reading ", 0), 0u) << "cut " << cut << ": " << t;
    const bool eof = t.ends_with(": EOF");
    ASSERT_TRUE(eof || t.ends_with(": unexpected EOF")) << t;
    ASSERT_EQ(d.IsEOF(), eof) << "cut " << cut;
    // Checked in this direction only: a cut between a header and its body, such as 16, also gives
    // EOF without being a frame boundary.
    if (boundaries.count(cut)) {
      ASSERT_TRUE(eof) << "cut " << cut;
    }
  }
}

TEST(Decode, CorruptBytesNeverCrash) {
  Bytes wire = EncodeBody(4001, Pattern(50));
  const Bytes big = EncodeBody(4002, Pattern(9000));
  wire.insert(wire.end(), big.begin(), big.end());
  // The first 100 offsets, which cover the small frame and the start of the first subpack, are
  // tried one by one; after that a step of 97 samples the rest to keep the run short.
  for (size_t i = 0; i < wire.size(); i += (i < 100 ? 1 : 97)) {
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      Bytes bad = wire;
      bad[i] ^= x;
      SpanReader r(bad);
      Decoder d;
      // Results are ignored, since a flipped byte may still decode. The test asks only that the
      // calls return, and four are enough to get past both messages.
      for (int k = 0; k < 4 && d.Decode(r).has_value(); ++k) {
      }
    }
  }
}

TEST(Decode, IntoAReusedMessage) {
  Bytes wire = EncodeBody(4001, Pattern(100));
  // Shorter than the first body, so bytes left over in the reused message would show.
  const Bytes second = EncodeBody(65535, Pattern(8));
  wire.insert(wire.end(), second.begin(), second.end());
  SpanReader r(wire);
  Decoder d;
  Message m;
  ASSERT_FALSE(d.Decode(r, m));
  EXPECT_EQ(m.GetBody().size(), 100u);
  ASSERT_FALSE(d.Decode(r, m));
  EXPECT_EQ(m.GetMessageID(), 65535);
  EXPECT_EQ(Bytes(m.GetBody().begin(), m.GetBody().end()), Pattern(8));
  EXPECT_EQ(m.GetRoute(), nullptr);
}

// ---------------------------------------------------------------------------------------------

TEST(MessageValue, Accessors) {
  Message m;
  // A default message has no header at all; SetMessageID creates one with the other fields at
  // their defaults.
  EXPECT_EQ(m.GetHeader(), nullptr);
  EXPECT_EQ(m.GetMessageID(), 0);
  m.SetMessageID(4000);
  ASSERT_NE(m.GetHeader(), nullptr);
  EXPECT_EQ(*m.GetHeader(), MsgHeader{.MessageID = 4000});
  EXPECT_TRUE(m.GetBody().empty());
  m.GetHeader()->Flag = 0xFF;
  m.UnFilled();
  // Only the packed bit, 0x40, is cleared.
  EXPECT_EQ(m.GetHeader()->Flag, 0xBF);
  m.SetBody(Pattern(3));
  Message copy = m;
  EXPECT_TRUE(std::equal(copy.GetBody().begin(), copy.GetBody().end(), m.GetBody().begin()));
  Bytes taken = m.ReleaseBody();
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_TRUE(m.GetBody().empty());
}

TEST(MessageValue, ReusedMessageEncodesAgainAfterUnFilled) {
  Message hb(65535);
  for (uint8_t round = 0; round < 3; ++round) {
    hb.MutableBody().assign(8, round);
    // PackBody leaves a body alone while the packed bit is set, so the bit has to be cleared
    // before a new body is encoded; otherwise it would go out unpacked under a header that says
    // packed.
    hb.UnFilled();
    Bytes out;
    Encode(hb, out);
    SpanReader r(out);
    auto back = Decode(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Bytes(back->GetBody().begin(), back->GetBody().end()), Bytes(8, round));
  }
}

// ---------------------------------------------------------------------------------------------

TEST(UUIDs, TextForms) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f";
  UUID want;
  std::iota(want.bytes.begin(), want.bytes.end(), 0);
  struct Case {
    std::string text;
    bool ok;
  };
  // Exactly 16 whole bytes are needed. The dashed form stops at its first dash with four bytes
  // read and so counts as too short.
  const Case cases[] = {
      {hex, true},
      {"000102030405060708090A0B0C0D0E0F", true},
      {hex + "z", true},    // decoding stops at the first non-hex character
      {hex + "0", true},    // an odd digit is not a 17th byte
      {hex + "00", false},  // 17 bytes
      {hex.substr(0, 30), false},
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A text that is refused gives the zero UUID; there is no separate error to check.
    EXPECT_EQ(StringToUUID(c.text), c.ok ? want : UUID{}) << c.text;
  }
  EXPECT_EQ(want.Str(), hex);
  EXPECT_EQ(text::Sprintf("%v", want), "[0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15]");
}

TEST(UUIDs, GeneratedAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const UUID id = GenerateUUID();
    EXPECT_EQ(id.bytes[6] & 0xF0, 0x40);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x40);
    EXPECT_EQ(StringToUUID(id.Str()), id);
    seen.insert(id.Str());
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Identifiers come from a per-thread block of random bytes: a forked child must not repeat
// the ones its parent is about to hand out.
TEST(UUIDs, ForkedChildDoesNotRepeatTheParent) {
  (void)GenerateUUID();  // the block is drawn
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child starts with a copy of the parent's already drawn block, which is what could make
    // both return the same identifier.
    const UUID id = GenerateUUID();
    // _exit ends the child without running the parent's exit handlers or the rest of the test
    // program a second time.
    _exit(write(fds[1], id.bytes.data(), 16) == 16 ? 0 : 1);
  }
  const UUID mine = GenerateUUID();
  UUID child;
  // Blocks until the child has written its 16 bytes, so no other synchronisation is needed.
  ASSERT_EQ(read(fds[0], child.bytes.data(), 16), 16);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(child, mine);
}

// ---------------------------------------------------------------------------------------------
// Pools

TEST(Pools, LadderConstructionLimit) {
  // Widths double from pool to pool, and both limits stop the widest at 2^30: 64 << 24 with 25
  // pools, 128 << 23 with 24.
  auto bad = NewMutliRatedBytePool(64, 26, 1024);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "when minSize is 64, count cannot be greater than 25");
  auto odd = NewMutliRatedBytePool(100, 25, 4);  // min rounds up to 128: at most 24
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "when minSize is 100, count cannot be greater than 24");
  auto ok = NewMutliRatedBytePool(64, 15, 1024);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Min(), 64u);
  // 64 << 14, the width of the fifteenth pool.
  EXPECT_EQ((*ok)->Max(), 1048576u);
  for (size_t i = 0; i < (*ok)->Count(); ++i) EXPECT_EQ((*ok)->Pool(i).Width(), 64u << i);
}

TEST(Pools, LadderGetAndPutLimits) {
  auto ladder = NewMutliRatedBytePool(64, 15, 2).value();
  struct Case {
    size_t n;
    size_t len;
    size_t cap;
    bool put;
  };
  // A request is rounded up to the nearest width, and 0 gets the smallest. One byte past the
  // maximum still yields a buffer of the length asked for, but its capacity of 2097152 belongs to
  // no pool, so Put refuses it.
  const Case cases[] = {
      {0, 64, 64, true},
      {1, 64, 64, true},
      {64, 64, 64, true},
      {65, 128, 128, true},
      {1048576, 1048576, 1048576, true},
      {1048577, 1048577, 2097152, false},
  };
  for (const auto& c : cases) {
    Bytes b = ladder->Get(c.n);
    EXPECT_EQ(b.size(), c.len) << c.n;
    EXPECT_EQ(b.capacity(), c.cap) << c.n;
    EXPECT_EQ(ladder->Put(std::move(b)), c.put) << c.n;
  }
  Bytes odd;
  odd.reserve(100);
  // Put goes by capacity: 100 is not one of the widths, and the 32 tried next is below the
  // smallest.
  EXPECT_FALSE(ladder->Put(std::move(odd)));
  Bytes small;
  small.reserve(32);
  EXPECT_FALSE(ladder->Put(std::move(small)));
  EXPECT_EQ(ladder->Pool(1).Capacity(), 1u);  // the 128-byte buffer came back
  // Capacity() counts the buffers held at the moment, so it drops from 1 to 0 as this request
  // takes the stored one instead of allocating.
  Bytes again = ladder->Get(100);
  EXPECT_EQ(again.size(), 128u);
  EXPECT_EQ(ladder->Pool(1).Capacity(), 0u);
}

TEST(Pools, RatedPoolNeverBlocksAndKeepsItsWidth) {
  RatedBytePool p(2, 36);
  Bytes a = p.Get();
  EXPECT_EQ(a, Bytes(36, 0));
  a[0] = 9;
  Bytes tiny(10);
  p.Put(std::move(tiny));  // below the width: dropped
  EXPECT_EQ(p.Capacity(), 0u);
  Bytes wide(50, 1);
  p.Put(std::move(wide));
  p.Put(std::move(a));
  Bytes extra(36);
  p.Put(std::move(extra));  // full: dropped
  EXPECT_EQ(p.Capacity(), 2u);
  // Buffers come out in the order they went in, so this is the wide one, filled with 1, and not
  // the one marked 9.
  Bytes got = p.Get();
  EXPECT_EQ(got.size(), 36u);  // cut to the width, content as last held
  EXPECT_EQ(got[0], 1);
  RatedBytePool::Reset(got);
  EXPECT_TRUE(got.empty());
}

TEST(Pools, TheDecodersLadder) {
  EXPECT_EQ(LadderPool().Min(), 64u);
  EXPECT_EQ(LadderPool().Max(), 1048576u);
  EXPECT_EQ(LadderPool().Count(), 15u);
}

TEST(Pools, SharedBuffersKeepCapacityUpToALimit) {
  BufferPool p(4, 1024);
  Bytes b;
  b.reserve(500);
  b.assign(10, 1);
  p.Put(std::move(b));
  Bytes huge;
  huge.reserve(4096);
  // A capacity of 4096 is over the pool's limit of 1024, so the buffer is let go and Size stays at
  // 1.
  p.Put(std::move(huge));
  EXPECT_EQ(p.Size(), 1u);
  Bytes got = p.Get();
  // The bytes are cleared but the memory stays, so a caller can append at once without allocating.
  EXPECT_TRUE(got.empty());
  EXPECT_GE(got.capacity(), 500u);
  EXPECT_EQ(p.Get().capacity(), 0u);  // empty pool: a fresh buffer
}

// Many producers and consumers: every item comes out exactly once.
TEST(Pools, QueueUnderContention) {
  // With 64 slots for 80000 items the queue can run full as well as empty, which exercises the
  // failing paths of both calls.
  detail::BoundedQueue<int> q(64);
  constexpr int kPerThread = 20000;
  constexpr int kThreads = 4;
  std::atomic<int> done{0};
  std::vector<std::atomic<int>> seen(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each item its own number from 0 to 79999, which is also its index in seen.
        int v = t * kPerThread + i;
        while (!q.TryPush(std::move(v))) std::this_thread::yield();
      }
    });
    threads.emplace_back([&] {
      int v;
      // Consumers stop on the shared count, not on an empty queue, which may only mean that the
      // producers are behind for a moment.
      while (done.load() < kThreads * kPerThread) {
        if (q.TryPop(v)) {
          seen[v].fetch_add(1);
          done.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, when no thread is left to change it: 0 would be a lost item, 2 one
  // handed out twice.
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace prop
