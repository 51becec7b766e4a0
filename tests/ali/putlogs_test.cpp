// The PutLogs wire against the log service note's computed vectors, byte for byte.
#include "clients/ali/putlogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/ascii.h"

namespace {

using namespace std::chrono_literals;

// Turns pairs of hex digits into raw bytes, so "789c" becomes 0x78, 0x9c. It is used for a body
// that has to be given as fixed bytes.
std::string Unhex(std::string_view hex) {
  std::string out;
  // The bound i + 1 < hex.size() keeps the second digit of a pair inside the view. An odd last
  // digit is dropped, and an empty input gives an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(core::HexValue(hex[i]) * 16 + core::HexValue(hex[i + 1]));
  }
  return out;
}

// Comparing in hex keeps a failed assertion readable, because the encoded strings hold zero and
// other unprintable bytes.
std::string HexOf(std::string_view bytes) {
  return core::Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The empty third field is the security token. With it empty, BuildRequest sends no
// x-acs-security-token header; VectorTable fills it in for one row.
const ali::Credentials kCreds{"testAccessKeyId", "testAccessKeySecret", ""};
// The date is fixed because it is part of the signed string. Any other second would change the
// Authorization value expected below.
const auto kDate = std::chrono::system_clock::from_time_t(1704067200);  // Mon, 01 Jan 2024
constexpr const char* kEndpoint = "cn-hangzhou.log.aliyuncs.com";

// The common LogGroup: one log, topic "test", source "127.0.0.1", one pack-id tag.
std::string CommonLogGroup() {
  std::string logs;
  // AppendLog adds to the end of the string it is given, so several logs can be gathered before
  // EncodeLogGroup adds the topic, source and tags.
  ali::AppendLog(logs, 1704067200, ali::Pairs{{"level", "INFO"}, {"msg", "hello"}});
  return ali::EncodeLogGroup(logs, "test", "127.0.0.1", {{"__pack_id__", "A1B2C3D4E5F60718-0"}});
}

// Two logs of one repetitive content, empty topic, source "10.0.0.1".
std::string CompressibleLogGroup() {
  std::string logs;
  for (int i = 0; i < 2; ++i) {
    ali::AppendLog(logs, 1704067200, ali::Pairs{{"msg", "hello hello hello hello hello"}});
  }
  // The empty topic is still written as a field of length zero, and that is part of the expected
  // bytes. The total is 104 bytes, the raw size used with this group below.
  return ali::EncodeLogGroup(logs, "", "10.0.0.1", {});
}

TEST(PutLogsWire, LogGroupBytes) {
  EXPECT_EQ(HexOf(CommonLogGroup()),
            "0a23088081c8ac06120d0a056c6576656c1204494e464f120c0a036d7367120568656c6c6f1a0474657374"
            "22093132372e302e302e3132210a0b5f5f7061636b5f69645f5f1212413142324333443445354636303731"
            "382d30");
  EXPECT_EQ(HexOf(CompressibleLogGroup()),
            "0a2c088081c8ac0612240a036d7367121d68656c6c6f2068656c6c6f2068656c6c6f2068656c6c6f2068"
            "656c6c6f0a2c088081c8ac0612240a036d7367121d68656c6c6f2068656c6c6f2068656c6c6f2068656c"
            "6c6f2068656c6c6f1a00220831302e302e302e31");
  std::string one;
  ali::AppendLog(one, 1704067200, ali::Pairs{{"level", "INFO"}, {"msg", "hello"}});
  // LogEntrySize must foretell exactly what AppendLog adds for the same time and contents, the
  // entry's own tag and length included.
  EXPECT_EQ(one.size(),
            ali::LogEntrySize(1704067200, ali::Pairs{{"level", "INFO"}, {"msg", "hello"}}));
}

// The one-pass encoder of the hot path gives AppendLog's bytes, multi-byte lengths included.
TEST(PutLogsWire, OnePassEncoderMatches) {
  // The cases step over the varint length limits: 200 and 300 need two length bytes, since they
  // are above 127, and 70000 needs three, since it is above 16383. An empty list, an empty value
  // and an ordinary log are covered too.
  const ali::Pairs cases[] = {{},
                              {{"level", "INFO"}, {"msg", "hello"}},
                              {{"k", std::string(200, 'v')}, {std::string(300, 'k'), ""}},
                              {{"big", std::string(70000, 'x')}}};
  // Both buffers are kept across the cases on purpose. EncodeLogEntry has to replace what the
  // previous case left in entry, or the comparison with the freshly built want fails.
  std::string entry, scratch;
  for (const auto& contents : cases) {
    std::string want;
    // The time 4000000000 is above 2147483647, so an encoder that passed it through a signed
    // 32-bit integer would give different bytes.
    ali::AppendLog(want, 4000000000u, contents);
    ali::EncodeLogEntry(entry, scratch, 4000000000u, contents);
    EXPECT_EQ(HexOf(entry), HexOf(want)) << contents.size() << " contents";
    EXPECT_EQ(entry.size(), ali::LogEntrySize(4000000000u, contents));
  }
}

TEST(PutLogsWire, Lz4BlocksAndRoundTrip) {
  // This input has no repeat worth encoding, so the block grows from 89 to 91 bytes. A caller
  // cannot assume that the compressed body is the smaller one.
  const std::string a = ali::Lz4Compress(CommonLogGroup());
  EXPECT_EQ(
      HexOf(a),
      "f04a0a23088081c8ac06120d0a056c6576656c1204494e464f120c0a036d7367120568656c6c6f1a04746573"
      "7422093132372e302e302e3132210a0b5f5f7061636b5f69645f5f12124131423243334434453546363037"
      "31382d30");
  // Here the repeated "hello " and the second, identical log become back references, and 104 bytes
  // shrink to 45.
  const std::string e = ali::Lz4Compress(CompressibleLogGroup());
  EXPECT_EQ(
      HexOf(e),
      "ff080a2c088081c8ac0612240a036d7367121d68656c6c6f200600040f2e001bc01a00220831302e302e302e"
      "31");
  // The second argument is the exact raw size, not an upper limit for the output.
  auto back = ali::Lz4Decompress(e, 104);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, CompressibleLogGroup());
  EXPECT_FALSE(ali::Lz4Decompress(e, 103));  // bodyrawsize must match exactly
  // The first 20 of the 45 bytes are a block cut short. It must come back as an error, not as a
  // partial result.
  EXPECT_FALSE(ali::Lz4Decompress(e.substr(0, 20), 104));
}

// Vector A in full: the request as it goes out and the string it signs.
TEST(PutLogsWire, VectorAHeadersAndStringToSign) {
  // The raw group is kept beside the compressed body because the request needs both: 91 bytes are
  // sent, while x-log-bodyrawsize states the 89 bytes before compression.
  const std::string raw = CommonLogGroup();
  const std::string body = ali::Lz4Compress(raw);
  const ali::Request req = ali::BuildRequest({"demo-project", kEndpoint, "club-api", ""}, body,
                                             raw.size(), "lz4", kCreds, kDate);
  EXPECT_EQ(req.url,
            "http://demo-project.cn-hangzhou.log.aliyuncs.com/logstores/club-api/shards/lb");
  // The list is compared as a whole, so an additional header fails the test as well as a missing
  // or altered one.
  const ali::Pairs want{{"Host", "demo-project.cn-hangzhou.log.aliyuncs.com"},
                        {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
                        {"Content-Type", "application/x-protobuf"},
                        {"Content-MD5", "911D8F00BBE1A69FC35E0B57CAAA2DE1"},
                        {"x-log-apiversion", "0.6.0"},
                        {"x-log-bodyrawsize", "89"},
                        {"x-log-compresstype", "lz4"},
                        {"x-log-signaturemethod", "hmac-sha1"},
                        {"Authorization", "LOG testAccessKeyId:qRHEjZYNcklkwV2RDPFVQYOEosA="}};
  EXPECT_EQ(req.headers, want);
  EXPECT_EQ(body.size(), 91u);
  // req.headers already holds Authorization, Host and Date here. The expected text shows that only
  // the x-log- headers enter the header block, so signing again from the finished request gives
  // the same string.
  EXPECT_EQ(ali::StringToSign("POST", "911D8F00BBE1A69FC35E0B57CAAA2DE1", "application/x-protobuf",
                              "Mon, 01 Jan 2024 00:00:00 GMT", req.headers,
                              "/logstores/club-api/shards/lb", {}),
            "POST\n911D8F00BBE1A69FC35E0B57CAAA2DE1\napplication/x-protobuf\n"
            "Mon, 01 Jan 2024 00:00:00 GMT\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:89\n"
            "x-log-compresstype:lz4\nx-log-signaturemethod:hmac-sha1\n"
            "/logstores/club-api/shards/lb");
}

// Returns the value of the first header with that exact name. A missing header gives "<absent>",
// so that it can be told apart from one sent with an empty value.
std::string HeaderOf(const ali::Request& req, std::string_view name) {
  for (const auto& [n, v] : req.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// Vectors A to F: what each changes, and the lengths, digest and signature it gives.
TEST(PutLogsWire, VectorTable) {
  const std::string common = CommonLogGroup();
  // The deflated form of the common group is given as bytes because BuildRequest takes a finished
  // body and only labels it with the compress name.
  const std::string deflated = Unhex(
      "789ce352e668683cb1864d88978b3527b52c354788c5d3cfcd5f88878b39b7385d8835233527275f8aa524b5b8"
      "4489d3d0c85ccf00080d8d14b9b8e3e30b1293b3e33353e2e385841c0d9d8c9c8d5d4c5c4dddcc0ccc0d2d740d"
      "000402165e");
  struct Case {
    const char* name;
    std::string body;
    // Size before compression. Row E sends 45 bytes but states 104.
    std::size_t raw_size;
    const char* compress;
    // Empty selects the shards/lb resource, otherwise the key goes into the resource. Row C has
    // the body and digest of A, yet another signature, because the resource is signed.
    const char* shard_hash;
    // Row D differs from A only in this token, and its signature differs too, so the token header
    // is covered by the signature.
    const char* token;
    std::size_t length;
    // The digest is taken over the body as sent: A, C and D share one value, while B, the same
    // group uncompressed, has another.
    const char* md5;
    const char* signature;
  } cases[] = {
      {"A", ali::Lz4Compress(common), 89, "lz4", "", "", 91, "911D8F00BBE1A69FC35E0B57CAAA2DE1",
       "qRHEjZYNcklkwV2RDPFVQYOEosA="},
      {"B", common, 89, "", "", "", 89, "54A5E33C33BE09F8ADF9C9E440F04796",
       "BtgDO9A8uPCUSwlebBw3e1yHrMw="},
      {"C", ali::Lz4Compress(common), 89, "lz4", "b8000000000000000000000000000000", "", 91,
       "911D8F00BBE1A69FC35E0B57CAAA2DE1", "zEYzTECnUOqvELzNhwmmJ6gNHz0="},
      {"D", ali::Lz4Compress(common), 89, "lz4", "", "testSecurityToken", 91,
       "911D8F00BBE1A69FC35E0B57CAAA2DE1", "GxAgEuxLPrOgDGUW/3NCoOTJpoM="},
      {"E", ali::Lz4Compress(CompressibleLogGroup()), 104, "lz4", "", "", 45,
       "1AC79D607BE4833E1577D24B5D961B46", "ikeLidp3QjB41OYqbi+91NGQ8WQ="},
      {"F", deflated, 89, "deflate", "", "", 95, "5F3D75FD744552144C2C8A4B3471ADFA",
       "GEirBmGK3D85UCwLWZbeg28ydlk="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each row, so that one row's token does not leak into the next.
    ali::Credentials creds = kCreds;
    creds.security_token = c.token;
    const ali::Request req =
        ali::BuildRequest({"demo-project", kEndpoint, "club-api", c.shard_hash}, c.body, c.raw_size,
                          c.compress, creds, kDate);
    EXPECT_EQ(c.body.size(), c.length);
    EXPECT_EQ(HeaderOf(req, "Content-MD5"), c.md5);
    EXPECT_EQ(HeaderOf(req, "x-log-bodyrawsize"), std::to_string(c.raw_size));
    // An empty name in the table means that the header must be left out altogether, which is what
    // row B checks. The token line below works in the same way.
    EXPECT_EQ(HeaderOf(req, "x-log-compresstype"), *c.compress ? c.compress : "<absent>");
    EXPECT_EQ(HeaderOf(req, "x-acs-security-token"), *c.token ? c.token : "<absent>");
    EXPECT_EQ(HeaderOf(req, "Authorization"), std::string("LOG testAccessKeyId:") + c.signature);
  }
}

TEST(PutLogsWire, RouteModeResource) {
  const std::string raw = CommonLogGroup();
  // A non-empty hash key switches the resource from shards/lb to shards/route with the key as its
  // query.
  const ali::Request req = ali::BuildRequest(
      {"demo-project", kEndpoint, "club-api", ali::AdjustShardHash("club-1001", 64)},
      ali::Lz4Compress(raw), raw.size(), "lz4", kCreds, kDate);
  EXPECT_EQ(req.resource, "/logstores/club-api/shards/route?key=b8000000000000000000000000000000");
  EXPECT_EQ(req.url, "http://demo-project.cn-hangzhou.log.aliyuncs.com" + req.resource);
}

TEST(PutLogsWire, AdjustedShardHashKnownAnswers) {
  struct {
    const char* key;
    int buckets;
    const char* want;
  } cases[] = {
      {"127.0.0.1", 1, "00000000000000000000000000000000"},
      {"127.0.0.1", 2, "80000000000000000000000000000000"},
      {"127.0.0.1", 64, "f4000000000000000000000000000000"},
      {"192.168.0.2", 32, "68000000000000000000000000000000"},
      {"192.168.0.2", 64, "6c000000000000000000000000000000"},
      {"192.168.0.2", 256, "6f000000000000000000000000000000"},
      {"", 16, "d0000000000000000000000000000000"},
      {"", 64, "d4000000000000000000000000000000"},
      {"club-1001", 64, "b8000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ali::AdjustShardHash(c.key, c.buckets), c.want) << c.key << " " << c.buckets;
  }
}

// An IP endpoint is connected to directly; the Host header still names "<project>.<endpoint>".
TEST(PutLogsWire, EndpointForms) {
  struct {
    const char* endpoint;
    // The closing slash makes the prefix check cover the whole authority, so a stray project name
    // or port cannot slip through.
    const char* url_prefix;
    const char* host;
  } cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080/", "p.127.0.0.1:8080"},
      {"10.1.2.3", "http://10.1.2.3/", "p.10.1.2.3"},
      {"[::1]:9000", "http://[::1]:9000/", "p.[::1]:9000"},
      {"https://cn-hangzhou.log.aliyuncs.com/", "https://p.cn-hangzhou.log.aliyuncs.com/",
       "p.cn-hangzhou.log.aliyuncs.com"},
      {"http://log.example:81", "http://p.log.example:81/", "p.log.example:81"},
  };
  for (const auto& c : cases) {
    const ali::Request req =
        ali::BuildRequest({"p", c.endpoint, "ls", ""}, "x", 1, "", kCreds, kDate);
    EXPECT_TRUE(req.url.starts_with(c.url_prefix)) << c.endpoint << " -> " << req.url;
    EXPECT_EQ(req.host, c.host);
  }
}

TEST(PutLogsWire, HttpDate) {
  EXPECT_EQ(ali::HttpDate(kDate), "Mon, 01 Jan 2024 00:00:00 GMT");
  // 2024 has 366 days, so this is 1704067200 + 366 * 86400 - 1. An error of one second or one leap
  // day would show up as another date.
  const auto t = std::chrono::system_clock::from_time_t(1735689599);  // last second of 2024
  EXPECT_EQ(ali::HttpDate(t), "Tue, 31 Dec 2024 23:59:59 GMT");
  auto back = ali::ParseHttpDate("Tue, 31 Dec 2024 23:59:59 GMT");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // Refused are an empty text, a zone other than GMT, an unknown month name and a day that is not
  // a number.
  for (const char* bad : {"", "Tue, 31 Dec 2024 23:59:59 UTC", "Tue, 31 Foo 2024 23:59:59 GMT",
                          "Tue, 3x Dec 2024 23:59:59 GMT"}) {
    EXPECT_FALSE(ali::ParseHttpDate(bad)) << bad;
  }
}

}  // namespace
