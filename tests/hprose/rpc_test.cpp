// Hprose call and reply bodies against every exchange recorded with the peer (npm hprose 2.0.51):
// our encoder writes the recorded requests, our decoders read the recorded requests and replies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>

#include "clients/hprose/hprose.h"
#include "clients/hprose/utf8.h"
#include "vectors.h"

namespace {

using hprose::Call;
using hprose::Kind;
using hprose::Reply;
using hprose::Value;
using namespace hprose_test;

// Builds the expected reply of a plain success: no error, no returned arguments.
Reply R(Value v) { return Reply{false, std::move(v), std::nullopt, ""}; }
// Builds the expected error reply; its result stays null, so a decoder that kept an earlier result
// would not compare equal.
Reply E(std::string text) { return Reply{true, Value(), std::nullopt, std::move(text)}; }

// Objects at namespace scope are initialized from top to bottom within a file, so this has to stay
// above the calls and replies that use it.
const Value kLuaMap = M({{"id", "0"}, {"servertype", "8"}, {"cmd", "family -disband 12"}});
const Call kLuaCall{"LuaCMD", {kLuaMap}, false};
const Reply kLuaReply = R(L({0, "已执行: family -disband 12"}));
const Call kProcObjects{"ProcObjects", {"sp_club_members", L({12})}, false};
const Call kProcMaps{"ProcMaps", {"sp_club_members", L({12})}, false};
const Reply kRowsAsObjects = R(L({O("ClubMember", {{"id", 1}, {"name", "alice"}}),
                                  O("ClubMember", {{"id", 2}, {"name", "张三"}})}));
const Reply kRowsAsMaps =
    R(L({M({{"id", 1}, {"name", "alice"}}), M({{"id", 2}, {"name", "张三"}})}));
// Compared as an ordered list, so both the "#" entry and the sequence matter.
const std::vector<std::string> kFunctions = {"#",      "LuaCMD",     "ProcObjects", "ProcMaps",
                                             "Fail",   "Echo",       "Describe",    "Delay",
                                             "Prefix", "SortInPlace"};

// What each recorded exchange must give.
struct Exchange {
  // The table below fills these members by position, so reordering them changes what its entries
  // mean; omitted trailing members take their defaults.
  std::vector<Call> calls;     // the request's calls as we decode them
  std::string request_error;   // instead: part of the error decoding the request gives
  // Set it only where each request frame holds exactly one call, because the test asserts that
  // before encoding the call again.
  bool canonical = false;      // our encoder writes the recorded request byte for byte
  std::vector<Reply> replies;  // every reply frame's R/E items, in order
  bool function_list = false;  // the reply frames are F lists (kFunctions)
  bool describe = false;       // the reply is the peer's description of the decoded argument
};

const std::map<std::string, Exchange>& Exchanges() {
  // Built on the first call and kept for the whole run, so references to its entries stay valid.
  static const std::map<std::string, Exchange> table = [] {
    std::map<std::string, Exchange> t;
    Exchange lua{{kLuaCall}, "", true, {kLuaReply}};
    for (const char* name : {"luacmd_full_duplex", "luacmd_half_duplex", "luacmd_no_prefix",
                             "byte_by_byte", "strict_with_prefix"}) {
      t[name] = lua;
    }
    // The request decodes to the same call as above, but its bytes are not held against our
    // encoder.
    t["luacmd_s1_values"] = {{kLuaCall}, "", false, {kLuaReply}};
    t["luacmd_lowercase_name"] = {{{"luacmd", {kLuaMap}, false}}, "", true, {kLuaReply}};
    // The request itself decodes without error here, because the test strips the prefix only where
    // it is present; the refusal is the peer's reply.
    t["strict_no_prefix"] = {{kLuaCall}, "", true, {E("missing signature prefix")}};
    t["proc_objects"] = {{kProcObjects}, "", true, {kRowsAsObjects}};
    t["simple_proc_objects"] = {{kProcObjects}, "", true, {kRowsAsObjects}};
    t["proc_maps"] = {{kProcMaps}, "", true, {kRowsAsMaps}};
    t["simple_proc_maps"] = {{kProcMaps}, "", true, {kRowsAsMaps}};
    t["fail"] = {{{"Fail", {"club not found!"}, false}}, "", true, {E("club not found!")}};
    t["unknown_method"] = {
        {{"NoSuchM", {1}, false}}, "", true, {E("Can't find this function NoSuchM().")}};
    // With no calls and no replies listed, these requests must decode to nothing without an error;
    // the function names are checked separately.
    Exchange list{{}, "", false, {}, true};
    for (const char* name : {"function_list", "id_echo_00000000", "id_echo_7fffffff",
                             "id_echo_80000000", "id_echo_ffffffff"}) {
      t[name] = list;
    }
    t["prefix_seen_by_peer"] = {
        {{"Prefix", {}, false}},
        "",
        true,
        {R(M(
            {{"appid", "10001"},
             {"unixtime", "1700000000"},
             {"md5hex", "0123456789abcdef0123456789abcdef"},
             {"clientinfo", "client=backoffice;ip=127.0.0.1"},
             {"rawhex",
              "31303030317c313730303030303030307c30313233343536373839616263646566303132333435363738"
              "39616263646566636c69656e743d6261636b6f66666963653b69703d3132372e302e302e31"}}))}};
    // A by-reference call returns its arguments beside the result: the result is null and the one
    // argument comes back sorted.
    t["by_ref_sort"] = {{{"SortInPlace", {L({3, 1, 2, 0, 4})}, true}},
                        "",
                        true,
                        {Reply{false, Value(), hprose::List{L({0, 1, 2, 3, 4})}, ""}}};
    // These texts differ in UTF-16 length, 2, 3, 2 and 1 units, so a length counted in bytes or in
    // characters would be caught.
    const Value strings = L({"😀", "a😀", "你好", "€"});
    t["echo_strings"] = {{{"Echo", {strings}, false}}, "", true, {R(strings)}};
    for (const char* name :
         {"describe_types", "describe_more", "refs_simple", "ref_indexes", "ref_class_fields"}) {
      // Calls and replies are left empty because for these the test compares descriptions instead
      // of values.
      t[name] = {{}, "", false, {}, false, true};
    }
    // The peer resolves these references to containers still open (cycles); we refuse them.
    t["refs_in_args"] = {{}, "cyclic reference", false, {}, false, true};
    t["ref_name_separate"] = {{}, "cyclic reference", false, {R("[<cycle>]")}};
    t["multicall"] = {{{"Echo", {"abc"}, false}, {"Fail", {"boom"}, false}, {"Echo", {2}, false}},
                      "",
                      false,
                      {R("abc"), E("boom"), R(2)}};
    // Each argument list is its own context: the second call's r1 names nothing.
    t["multicall_ref"] = {{}, "reference to an unknown index", false, {R("abc"), R("undefined")}};
    const Value abc2 = L({"abc", "abc"});
    t["echo_byref"] = {
        {{"Echo", {abc2}, true}}, "", true, {Reply{false, abc2, hprose::List{abc2}, ""}}};
    t["truncated_request"] = {{},
                              "list count exceeds the input",
                              false,
                              {E("Unexpected serialize tag \"\uffff\" in stream")}};
    // Two single-call frames, so the request can still be canonical. Replies are listed as
    // recorded, the fast one first, not in call order.
    t["out_of_order"] = {{{"Delay", {300, "slow"}, false}, {"Delay", {0, "fast"}, false}},
                         "",
                         true,
                         {R("fast"), R("slow")}};
    return t;
  }();
  return table;
}

// A full- or half-duplex packet: header, then body.
struct Frame {
  // Set only when the header's top bit announced an id.
  std::optional<uint32_t> id;
  std::string body;
};

// Each frame starts with a big-endian 32-bit word: the top bit says that a 4-byte id follows, the
// other 31 bits give the body length. For example 80 00 00 05, 00 00 00 07 and five more bytes
// make a frame with id 7 and a 5-byte body, and pos moves on by 13.
std::vector<Frame> SplitFrames(std::string_view bytes) {
  std::vector<Frame> frames;
  auto u32 = [&](std::size_t at) {
    uint32_t v = 0;
    // The cast matters where char is signed: a byte such as 0xE4 would be extended with ones and
    // overwrite the bytes already gathered in v.
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    EXPECT_LE(pos + 4, bytes.size());
    const uint32_t word = u32(pos);
    Frame f;
    pos += 4;
    if (word & 0x80000000u) {
      f.id = u32(pos);
      pos += 4;
    }
    const uint32_t len = word & 0x7FFFFFFFu;
    EXPECT_LE(pos + len, bytes.size());
    // An owned copy, because callers may pass the bytes of a temporary string that is gone once
    // the frames are read.
    f.body = std::string(bytes.substr(pos, len));
    pos += len;
    frames.push_back(std::move(f));
  }
  return frames;
}

// The peer's Describe(x) text for a value as the peer would have decoded it: JavaScript numbers,
// integers beyond 2^53 as texts, GUIDs as texts, every date as an instant printed in UTC.
std::string JsNumber(double d) {
  // NaN and the infinities are handled first, since the trimming below fits only a finite number.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  auto w = hprose::Serialize(Value(d));  // our writer lays doubles out as JavaScript does
  // Drops the leading tag and the closing semicolon: "d1.5;" becomes "1.5".
  return w->substr(1, w->size() - 2);
}

std::string DescribeText(const std::string& s) {
  // The length counts UTF-16 units as JavaScript does: "a😀" is 3, although it takes 5 bytes.
  return "<string len16=" + std::to_string(hprose::internal::Utf16Length(s)) + ">\"" + s + "\"";
}

// Containers recurse into their elements, so one call describes a whole nested argument. The text
// has to match the peer's character for character, since the two are compared as strings.
std::string Describe(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kEmpty:
      // The empty value has a kind of its own but reads as an empty string on the peer.
      return DescribeText("");
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kInt:
      // Converting before taking the absolute value avoids overflow for the smallest 64-bit
      // integer. The bound is 2^53 - 1, so 9007199254740993, which rounds to 9007199254740992, is
      // described as a text.
      if (std::abs(static_cast<double>(v.AsInt())) > 9007199254740991.0) {
        return DescribeText(std::to_string(v.AsInt()));
      }
      return "<number>" + std::to_string(v.AsInt());
    case Kind::kBigInt:
      return DescribeText(v.AsBigInt().digits);
    case Kind::kDouble:
      // NaN stands without the "<number>" mark, while an infinity keeps it: "<number>Infinity".
      return std::isnan(v.AsDouble()) ? "NaN" : "<number>" + JsNumber(v.AsDouble());
    case Kind::kString:
      return DescribeText(v.AsString());
    case Kind::kBytes: {
      std::string hex = "<bytes>";
      // Two hex digits and the terminating NUL.
      char buf[3];
      for (unsigned char c : v.AsBytes().data) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
      }
      return hex;
    }
    case Kind::kGuid:
      return DescribeText(v.AsGuid().String());
    case Kind::kDateTime: {
      hprose::DateTime t = v.AsDateTime();
      // A time without a date gets the first day of 1970, as JavaScript has no dateless time.
      if (t.IsTimeOnly()) t.year = 1970, t.month = 1, t.day = 1;
      char buf[40];
      // Nanoseconds are cut to milliseconds, not rounded: 123456789 prints as .123.
      std::snprintf(buf, sizeof buf, "<date>%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month,
                    t.day, t.hour, t.minute, t.second, t.nanosecond / 1000000);
      return buf;
    }
    case Kind::kList: {
      std::string s = "[";
      // Every description is non-empty, so a length above 1 means an element is already there and
      // a comma is due.
      for (const Value& e : v.AsList()) s += (s.size() > 1 ? "," : "") + Describe(e);
      return s + "]";
    }
    case Kind::kMap: {
      std::string s = "<map>{";
      for (const auto& e : v.AsMap()) {
        // Only the opening brace can be the last character before the first entry, since no
        // description ends in one; later entries get a comma. Keys are read as strings, so this
        // handles text keys only.
        s += (s.back() == '{' ? "\"" : ",\"") + e.key.AsString() + "\":" + Describe(e.value);
      }
      return s + "}";
    }
    case Kind::kObject: {
      std::string s = "<object " + v.AsObject().class_name + ">{";
      for (const auto& f : v.AsObject().fields) {
        s += (s.back() == '{' ? "\"" : ",\"") + f.name + "\":" + Describe(f.value);
      }
      return s + "}";
    }
  }
  return "?";
}

TEST(HproseRpcVectors, EncodeAndDecodeEveryRecordedExchange) {
  const auto vectors = LoadVectors("rpc-vectors.json");
  const std::string prefix = FromHex(vectors["prefix_hex"].get<std::string>());
  ASSERT_EQ(prefix.back(), '\0');
  // An empty recording would skip the loop and pass with nothing checked.
  ASSERT_FALSE(vectors["vectors"].empty());
  for (const auto& vec : vectors["vectors"]) {
    const std::string name = vec["name"];
    SCOPED_TRACE(name);
    auto it = Exchanges().find(name);
    ASSERT_NE(it, Exchanges().end()) << "vector without an expectation";
    const Exchange& want = it->second;

    // Requests: one or more frames, each the signature prefix (when sent) and one Hprose body.
    std::vector<Call> calls;
    std::string request_error;
    for (Frame& f : SplitFrames(FromHex(vec["request"]["hex"].get<std::string>()))) {
      std::string_view body = f.body;
      // Some recordings were sent without the prefix, so it is removed only where found; what
      // remains is the body that both the decoder and the encoder comparison use.
      if (body.starts_with(prefix)) body.remove_prefix(prefix.size());
      if (want.canonical) {
        // Our encoder writes the recorded body, call by call (no multicall here).
        auto decoded = hprose::DecodeRequest(body);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
        ASSERT_EQ(decoded->size(), 1u);
        const Call& c = decoded->front();
        // Encodes what was just decoded, so an equal body shows that reading and writing agree on
        // these bytes, not just on the values.
        auto encoded = hprose::EncodeCall(c.name, c.args, c.by_ref);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
        EXPECT_EQ(*encoded, body);
      }
      auto decoded = hprose::DecodeRequest(body);
      if (!decoded) {
        // Kept rather than asserted, because some recordings are expected to fail; the verdict
        // comes after the loop.
        request_error = decoded.error().Text();
        continue;
      }
      calls.insert(calls.end(), decoded->begin(), decoded->end());
    }
    if (!want.request_error.empty()) {
      // Searched for as a part, so the table need not repeat the rest of the message.
      EXPECT_NE(request_error.find(want.request_error), std::string::npos) << request_error;
    } else {
      EXPECT_EQ(request_error, "");
    }

    // Replies: R/E items, F lists, or the peer's view of the argument it decoded.
    std::vector<Reply> replies;
    for (const auto& rep : vec["replies"]) {
      const std::string body = FromHex(rep["body_hex"].get<std::string>());
      EXPECT_EQ(body.size(), rep["length"].get<std::size_t>());
      if (want.function_list) {
        auto names = hprose::DecodeFunctionList(body);
        ASSERT_TRUE(names.has_value()) << names.error().Text();
        EXPECT_EQ(*names, kFunctions);
        // Nothing is added to replies, which is why the final comparison expects none for these
        // entries.
        continue;
      }
      auto items = hprose::DecodeReplies(body);
      ASSERT_TRUE(items.has_value()) << items.error().Text();
      replies.insert(replies.end(), items->begin(), items->end());
      // DecodeReply takes the answer to a single call, so it is tried only on bodies with one item
      // and must agree with the general decoder.
      if (items->size() == 1) {
        auto one = hprose::DecodeReply(body);
        ASSERT_TRUE(one.has_value()) << one.error().Text();
        EXPECT_EQ(*one, items->front());
      }
    }
    if (want.describe) {
      // The peer tells how it decoded the one argument; our reading of the same bytes agrees.
      ASSERT_EQ(replies.size(), 1u);
      ASSERT_TRUE(replies[0].result.is(Kind::kString));
      // If we refuse the request there is no argument of ours to describe, so only the peer's
      // mention of a cycle is checked.
      if (want.request_error.empty()) {
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].args.size(), 1u);
        EXPECT_EQ(Describe(calls[0].args[0]), replies[0].result.AsString());
      } else {
        EXPECT_NE(replies[0].result.AsString().find("<cycle>"), std::string::npos);
      }
    } else {
      // Both lists run across all frames of the exchange in order, so a missing, extra or swapped
      // item fails.
      EXPECT_EQ(calls, want.calls);
      EXPECT_EQ(replies, want.replies);
    }
  }
}

// Recorded bodies cut at every point, or with a corrupt end, are errors, never replies.
TEST(HproseRpc, TruncatedRepliesAreErrors) {
  // One body each for a list, objects sharing a class definition, an error, and a result with
  // returned arguments, so that the cuts fall inside each structure.
  const std::string bodies[] = {
      "Ra2{0s23\"已执行: family -disband 12\"}z",
      "Ra2{c10\"ClubMember\"2{s2\"id\"s4\"name\"}o0{1s5\"alice\"}o0{2s2\"张三\"}}z",
      "Es15\"club not found!\"z",
      "RnAa1{a5{01234}}z",
  };
  for (const std::string& body : bodies) {
    // Proves the complete body is valid; otherwise the failures below would say nothing about the
    // cut.
    ASSERT_TRUE(hprose::DecodeReply(body).has_value()) << body;
    // Starts with the empty text and stops one byte short of the full body.
    for (std::size_t n = 0; n < body.size(); ++n) {
      EXPECT_FALSE(hprose::DecodeReply(body.substr(0, n)).has_value()) << body.substr(0, n);
      EXPECT_FALSE(hprose::DecodeRequest(body.substr(0, n)).has_value());
    }
  }
}

TEST(HproseRpc, WrongResponsesCarryTheBody) {
  // Each of these either doesn't begin with R or E or doesn't end with z, and the error then
  // quotes the whole body. The bodies in the next table pass both tests and fail further in, with
  // a more exact message.
  for (std::string body : {"", "Fa1{u#}z", "Rnx", "3z", "R3"}) {
    auto r = hprose::DecodeReply(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().Text(), "Wrong Response: \r\n" + body);
  }
  const struct {
    std::string body;
    std::string error;
  } malformed[] = {
      {"Rs5\"abc\"z", "hprose: unexpected end of input at offset 9"},
      {"Rs9\"abc\"z", "hprose: string length exceeds the input at offset 4"},
      {"R1R2z", "hprose: 2 results in the reply to one call"},
      {"R1zz", "data after the end tag"},
      {"R1Az", "unexpected tag at offset 3"},
      {"E1z", "expected a string at offset 1"},
      {"R1Xz", "unexpected tag in a reply at offset 2"},
  };
  // The offsets count from the start of the body. In the first case a length of 5 takes in abc,
  // the quote and the z, so the closing quote is sought at offset 9, the end. In the second, only
  // 5 bytes are left from offset 4 for a length of 9.
  for (const auto& c : malformed) {
    auto r = hprose::DecodeReply(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
  // An E after a result makes the reply that error.
  auto r = hprose::DecodeReply("R1Es4\"boom\"z");
  ASSERT_TRUE(r.has_value());
  // The result 1 read before the error is dropped: the expected reply holds a null result.
  EXPECT_EQ(*r, E("boom"));
}

TEST(HproseRpc, CallsAndRepliesRoundTrip) {
  const std::vector<Value> args = {uint64_t{12345}, M({{"k", L({1.5, Value(), Bin("x")})}}),
                                   O("Row", {{"id", "7"}})};
  // AppendCall writes behind what is already there; these 6 bytes must survive and are skipped
  // before decoding.
  std::string out = "prefix";
  ASSERT_FALSE(hprose::AppendCall(out, "Procedure", args));
  // Shows the short forms: a one-character text is "u" and the character without a length, and the
  // class definition comes before the object that names it by index 0.
  EXPECT_EQ(out,
            "prefixCs9\"Procedure\"a3{i12345;m1{uka3{d1.5;nb1\"x\"}}c3\"Row\"1{s2\"id\"}o0{u7}}z");
  auto calls = hprose::DecodeRequest(std::string_view(out).substr(6));
  ASSERT_TRUE(calls.has_value()) << calls.error().Text();
  EXPECT_EQ(*calls, (std::vector<Call>{{"Procedure", args, false}}));

  // No arguments: no list; a refused argument leaves the buffer as it was.
  EXPECT_EQ(*hprose::EncodeCall("Test", {}), "Cs4\"Test\"z");
  std::string kept = "abc";
  const Value bad[] = {"\xFF"};
  // The lone byte is not valid UTF-8, so this argument can't be written as a string.
  EXPECT_TRUE(hprose::AppendCall(kept, "X", bad));
  EXPECT_EQ(kept, "abc");

  // Server side, as the simulator answers.
  EXPECT_EQ(*hprose::EncodeResult(L({0, "ok"})), "Ra2{0s2\"ok\"}z");
  EXPECT_EQ(hprose::EncodeError("service stopped"), "Es15\"service stopped\"z");
  // Unlike a call's argument, an error text is never refused: the bad byte becomes U+FFFD, which
  // counts as one unit, so the length is 5 although the text takes 7 bytes.
  EXPECT_EQ(hprose::EncodeError("bad \xFF"), "Es5\"bad \xEF\xBF\xBD\"z");
  std::string with_args;
  const hprose::List sorted = {L({0, 1})};
  ASSERT_FALSE(hprose::AppendResult(with_args, Value(), &sorted));
  // The outer list holds the arguments, here just one, which is itself a list of two.
  EXPECT_EQ(with_args, "RnAa1{a2{01}}z");
  EXPECT_EQ(*hprose::DecodeReply(with_args), (Reply{false, Value(), sorted, ""}));
}

}  // namespace
