// The user/account service client against the simulator on 127.0.0.1: transport, signer, call
// handler and typed calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "clients/vesk/entries.h"
#include "clients/vesk/testing.h"
#include "clients/vesk/transport.h"
#include "clients/vesk/vesk.h"
#include "core/text.h"
#include "sim/vesk/sim.h"
#include "support/env.h"
#include "support/net.h"

namespace {

using hprose::Value;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Five characters long, and the signing test counts on it: it cuts the time out of the prefix at
// offset 6 and the signature at offset 17.
constexpr const char* kAppID = "10001";
// `Connect` fills this in when a test leaves `AuthKey` empty. It has to equal the key the default
// simulator checks with, or `signature_ok` turns false throughout.
constexpr const char* kKey = "sim-auth-key";

// The expected signature comes straight from OpenSSL's digest, so the signing test compares the
// client with an independent result.
std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros: 0x0a becomes "0a", and the 16 bytes of an MD5 give 32
  // digits.
  for (unsigned i = 0; i < n; ++i) out += text::Sprintf("%02x", d[i]);
  return out;
}

// Big-endian, the order of the packet header: 0x80000002 becomes the bytes 80 00 00 02. Each cast
// keeps the low eight bits of its shifted value.
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Frames a body as a packet that carries an id. The top bit of the first word marks the id's
// presence, the other 31 bits give the length of the body without the id. For id 1 and "Xz": 80 00
// 00 02, 00 00 00 01, then the two bytes.
std::string DuplexPacket(uint32_t id, const std::string& body) {
  return U32(0x80000000u | static_cast<uint32_t>(body.size())) + U32(id) + body;
}

// All values are strings, the numbers included. The command text is also what the simulator's
// scripted answers and delays are matched on.
std::map<std::string, std::string> Command(const std::string& cmd) {
  return {{"id", "0"}, {"servertype", "8"}, {"cmd", cmd}};
}

// True when `s` has the shape of `pattern`: '#' stands for a decimal digit, 'h' for a lowercase
// hex digit, every other character for itself.
bool Shaped(std::string_view s, std::string_view pattern) {
  // Comes first, so that `pattern[i]` below stays within the pattern.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = pattern[i] == '#'   ? (c >= '0' && c <= '9')
                    : pattern[i] == 'h' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The failure text a call that must throw gives.
template <class F>
std::string Failure(F&& call) {
  // Catches `vesk::CallFailure` alone; another exception type escapes and fails the test. A call
  // that returns normally gives a marker text that matches none of the expected failures.
  try {
    call();
  } catch (const vesk::CallFailure& e) {
    return e.what();
  }
  return "<no failure>";
}

// GoogleTest builds a fresh fixture for each test, so the simulator's records start empty.
// Assertions on exact call ids, call counts and `Accepted()` depend on that.
class VeskSim : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim_.Start()); }

  // Overwrites the address, port and app id whatever the caller set; the key is kept if given, and
  // the remaining options pass through. `o` is a copy, so the caller doesn't see changes made to
  // it.
  std::shared_ptr<vesk::Instance> Connect(vesk::Option o = {}) {
    o.IP = "127.0.0.1";
    o.Port = sim_.port();
    o.AppID = kAppID;
    if (o.AuthKey.empty()) o.AuthKey = kKey;
    auto r = vesk::NewInstance(o);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.has_value() ? r.value() : nullptr;
  }

  vesksim::Server sim_{{}};
};

TEST_F(VeskSim, ConcurrentCallsEachGetTheirAnswerWhenAnswersArriveReversed) {
  auto vk = Connect();
  sim_.SetLuaCMD("slow", 0, "slow done");
  // Holds the first answer back long enough for the second call to be sent and answered on the
  // same connection.
  sim_.SetDelay("LuaCMD", "slow", milliseconds(300));
  sim_.SetLuaCMD("fast", 0, "fast done");

  std::pair<int64_t, std::string> slow;
  std::thread t([&] { slow = vk->API().LuaCMD(Command("slow")); });
  // Without this wait the two calls could reach the service in either order, and the ids 1 and 2
  // checked below would not be fixed.
  ASSERT_TRUE(sim_.WaitCalls(1, milliseconds(5000)));
  EXPECT_EQ(vk->API().LuaCMD(Command("fast")),
            std::make_pair(int64_t{0}, std::string("fast done")));
  // `slow` is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(slow, std::make_pair(int64_t{0}, std::string("slow done")));

  const auto calls = sim_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, 1u);
  EXPECT_EQ(calls[1].id, 2u);
  // Two shows that the calls really overlapped; had they run one after the other, the maximum
  // would be 1.
  EXPECT_EQ(vk->GetMaxConcurrent(), 2);
  EXPECT_EQ(vk->GetConcurrent(), 0);
  EXPECT_EQ(vesk::TransportForTest(*vk).InFlight(), 0);
}

TEST_F(VeskSim, RequestIsSignedPrefixZeroByteThenCall) {
  auto vk = Connect();
  // Three calls: when the first two straddle a second boundary, the last two share a second.
  for (int i = 0; i < 3; ++i) vk->API().LuaCMD(Command("family -disband 12"));
  const auto calls = sim_.Calls();
  ASSERT_EQ(calls.size(), 3u);

  for (const auto& c : calls) {
    // The first zero byte separates the signature prefix from the encoded call.
    const std::string prefix = c.body.substr(0, c.body.find('\0'));
    ASSERT_TRUE(Shaped(prefix, "10001|##########|" + std::string(32, 'h'))) << prefix;
    // "10001|" fills offsets 0 to 5, the ten-digit time 6 to 15, the second bar 16, and the
    // signature starts at 17.
    const std::string time = prefix.substr(6, 10);
    EXPECT_EQ(prefix.substr(17), Md5Hex(std::string(kAppID) + "&" + time + "&" + kKey));
    EXPECT_NEAR(std::stoll(time), std::time(nullptr), 5);
    // In hprose a one-character string is written with the tag `u` and no length or quotes, so "0"
    // and "8" appear as u0 and u8 though they are strings. The map's keys come out in sorted
    // order: cmd, id, servertype.
    EXPECT_EQ(c.body.substr(prefix.size()),
              std::string("\0", 1) +
                  R"(Cs6"LuaCMD"a1{m3{s3"cmd"s18"family -disband 12"s2"id"u0s10"servertype"u8}}z)");
    EXPECT_TRUE(c.signature_ok);
    EXPECT_EQ(c.client_info, "");
  }
  // Two requests in the same second carry the same signature.
  const bool same01 = calls[0].time == calls[1].time;
  // With times 100, 101, 101 the first pair differs, so the second pair is compared; with 100,
  // 100, 101 it is the first.
  const auto& a = same01 ? calls[0] : calls[1];
  const auto& b = same01 ? calls[1] : calls[2];
  ASSERT_EQ(a.time, b.time);
  EXPECT_EQ(a.body, b.body);
}

TEST_F(VeskSim, LateAnswersAndHalfDuplexPacketsAreDroppedWithoutReleasingSlots) {
  auto vk = Connect();
  // Short, because the first call is meant to run into it; it is raised again before the call that
  // must succeed.
  vesk::TransportForTest(*vk).SetTimeout(milliseconds(100));
  vesksim::Answer lost;
  lost.raw = [](uint32_t, const std::string&) { return std::string(); };  // never answered
  sim_.On("LuaCMD", "lost", lost);
  EXPECT_EQ(Failure([&] { vk->API().LuaCMD(Command("lost")); }), "timeout");
  EXPECT_EQ(vesk::TransportForTest(*vk).InFlight(), 0);

  // The next answer is preceded by the late answer of the call that timed out and by a packet
  // without an id; both are dropped.
  vesksim::Answer next;
  next.result = Value(hprose::List{Value(0), Value("next")});
  next.raw = [](uint32_t id, const std::string& framed) {
    const std::string late = *hprose::EncodeResult(Value(hprose::List{Value(0), Value("late")}));
    // Three packets in one write: the late answer under the previous call's id, which is one less
    // than this one; a packet whose length word lacks the top bit and so has no id; then the real
    // answer. Taking either of the first two for the answer would give "late".
    return DuplexPacket(id - 1, late) + U32(static_cast<uint32_t>(late.size())) + late + framed;
  };
  sim_.On("LuaCMD", "next", next);
  vesk::TransportForTest(*vk).SetTimeout(milliseconds(10000));
  EXPECT_EQ(vk->API().LuaCMD(Command("next")).second, "next");
  // Had a dropped packet released a slot as well, the count would not come back to exactly zero.
  EXPECT_EQ(vesk::TransportForTest(*vk).InFlight(), 0);
  // One more round trip shows that the reader is still aligned with the packet boundaries after
  // the drops.
  EXPECT_EQ(vk->API().LuaCMD(Command("again")).second, "ok");
}

TEST_F(VeskSim, OversizedPacketLengthClosesTheConnection) {
  auto vk = Connect();
  vesksim::Answer huge;
  // The top bit announces an id and the other 31 bits are all ones, which gives the length
  // 2147483647 in the message below. No body follows: the header alone has to trigger the refusal.
  huge.raw = [](uint32_t id, const std::string&) { return U32(0xffffffffu) + U32(id); };
  sim_.On("LuaCMD", "huge", huge);
  EXPECT_EQ(Failure([&] { vk->API().LuaCMD(Command("huge")); }),
            "packet of 2147483647 bytes exceeds the limit of 16777216");
  EXPECT_TRUE(vesk::TransportForTest(*vk).Closed());
  EXPECT_EQ(vesk::TransportForTest(*vk).InFlight(), 0);
  // The next call finds the connection closed and renews it.
  EXPECT_EQ(vk->API().LuaCMD(Command("x")).second, "ok");
  // One connection from `Connect`, one from the renewal.
  EXPECT_EQ(sim_.Accepted(), 2u);
}

TEST_F(VeskSim, LostConnectionFailsWaitingCallsAndTheNextCallRenewsIt) {
  auto vk = Connect();
  // Far longer than the test runs, so the call is certainly still waiting when the connection is
  // dropped.
  sim_.SetDelay("LuaCMD", "slow", milliseconds(60000));
  std::string failure;
  std::thread t([&] { failure = Failure([&] { vk->API().LuaCMD(Command("slow")); }); });
  // The drop must come after the request has arrived; otherwise it would not hit a waiting call.
  ASSERT_TRUE(sim_.WaitCalls(1, milliseconds(5000)));
  sim_.DropConnections();
  t.join();
  EXPECT_EQ(failure, "EOF");
  EXPECT_EQ(sim_.CallCount(), 1u);  // not retried
  EXPECT_EQ(vesk::TransportForTest(*vk).InFlight(), 0);

  EXPECT_EQ(vk->API().LuaCMD(Command("x")).second, "ok");
  EXPECT_EQ(sim_.Accepted(), 2u);
}

TEST_F(VeskSim, LimiterHoldsCallsBeyondMaxConcurrentRequests) {
  vesk::Option o;
  o.MaxConcurrentRequests = 2;
  auto vk = Connect(o);
  sim_.SetDelay("LuaCMD", "", milliseconds(20));  // answers held back, so the callers overlap
  // Requests holding a slot whenever one reaches the service: never more than two.
  std::atomic<int> most{0};
  // Runs as the simulator records a request, while its caller still holds a slot, so `InFlight()`
  // counts that request too. The transport is captured as a pointer, the counter by reference.
  sim_.SetRecordSink([&, t = &vesk::TransportForTest(*vk)](const vesksim::Record&) {
    const int now = t->InFlight();
    // Raises `most` to `now` without losing a higher value from another thread: a failed exchange
    // reloads `m`, and the loop ends once `m` is at least `now`.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // The comparison adds 1 for an answer with code 0 and nothing otherwise, so six successes give
    // 6.
    threads.emplace_back([&] { ok += vk->API().LuaCMD(Command("c")).first == 0; });
  }
  for (auto& t : threads) t.join();
  // The sink refers to `most` and to the transport, which are destroyed before the fixture's
  // simulator; it has to be removed first.
  sim_.SetRecordSink(nullptr);
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(vesk::TransportForTest(*vk).InFlight(), 0);
}

// An error text the service answers with, and the number of requests it should then see.
struct RenewalCase {
  std::string error;
  // A renewal error gives the first attempt plus three retries, 4 in all; any other error gives 1.
  uint64_t attempts;  // with RetryCount 3
};

TEST_F(VeskSim, RenewalErrorsAreRetriedRetryCountTimesOthersFailAtOnce) {
  // The texts are scripted answers, so the dial error involves no real connection to that address.
  // "service stopped soon" shows that sharing the beginning of a renewal error is not enough to be
  // retried.
  const RenewalCase cases[] = {
      {"service stopped", 4},
      {"dial tcp4 10.0.0.1:80: connect: connection refused", 4},
      {"The Client is already closed", 4},
      {"service stopped soon", 1},
      {"no such player", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Both resets are needed: one drops the previous case's scripted error, the other its recorded
    // calls, which would spoil the counts below.
    sim_.Clear();
    sim_.ClearCalls();
    vesk::Option o;
    o.RetryCount = 3;
    o.RetryInterval = 1;
    auto vk = Connect(o);
    sim_.SetError("LuaCMD", c.error);
    EXPECT_EQ(Failure([&] { vk->API().LuaCMD(Command("x")); }), c.error);
    const auto calls = sim_.Calls();
    EXPECT_EQ(calls.size(), c.attempts);
    // The connection is renewed after each attempt that met a renewal error.
    std::set<uint64_t> connections;
    for (const auto& call : calls) connections.insert(call.connection);
    // The set holds connections that carried a request, so one opened after the last attempt and
    // never used would not be counted.
    EXPECT_EQ(connections.size(), c.attempts);
    // Request ids run on across the renewed connections: 1, 2, 3, ...
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].id, i + 1);
  }
}

TEST_F(VeskSim, ReconnectionThatKeepsFailingEndsWithTheConnectionError) {
  vesk::Option o;
  o.RetryCount = 2;
  o.RetryInterval = 5;
  auto vk = Connect(o);
  sim_.Stop();
  // The client notices the closed connection asynchronously. Waiting for it makes the call start
  // from a closed connection instead of losing one halfway, which would fail with "EOF".
  ASSERT_TRUE(testsupport::Await([&] { return vesk::TransportForTest(*vk).Closed(); }));
  // The caller sees the error of the failed reconnection, not the "already closed" error that
  // started the retries.
  EXPECT_THAT(Failure([&] { vk->API().LuaCMD(Command("x")); }),
              testing::AllOf(StartsWith("dial tcp4 127.0.0.1:"), HasSubstr("connection refused")));
  EXPECT_EQ(vk->GetConcurrent(), 0);
}

TEST_F(VeskSim, SlowCallWarningFromSlowLimit) {
  vesk::Option o;
  o.SlowLimit = 200;
  auto vk = Connect(o);
  // The two delays lie 50 ms above and below the limit, so that player 7 triggers the warning and
  // player 8 does not.
  sim_.SetDelay("UserInfoNoLoginData", "7", milliseconds(250));
  sim_.SetDelay("UserInfoNoLoginData", "8", milliseconds(150));
  auto client = vk->NewClient();

  // Each call has its own capture and the whole output is compared, so any other print to stdout
  // during the call fails the test too.
  testing::internal::CaptureStdout();
  client->UserInfoNoLoginData(7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[UserInfoNoLoginData] vesk call times exceeds 200 seconds\n");
  testing::internal::CaptureStdout();
  client->UserInfoNoLoginData(8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(VeskSim, WrongSignatureIsRefused) {
  vesk::Option o;
  // Not empty, so `Connect` leaves it in place.
  o.AuthKey = "not-the-key";
  auto vk = Connect(o);
  EXPECT_EQ(Failure([&] { vk->API().LuaCMD(Command("x")); }), vesksim::Server::kBadSignature);
  const auto calls = sim_.Calls();
  // A bad signature is no renewal error, so the call is not repeated.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].signature_ok);
  EXPECT_EQ(calls[0].body.find("not-the-key"), std::string::npos);
}

TEST_F(VeskSim, MalformedPrefixesAreRefusedBySignature) {
  // Uses the transport directly, beneath the signer, so that the prefixes can be written by hand.
  vesk::FullDuplexTCPClient raw(text::Sprintf("tcp4://127.0.0.1:%d/", sim_.port()));
  ASSERT_FALSE(raw.Connect());
  // The length argument matters: built from the literal alone, the string would end at the zero
  // byte and be empty.
  const std::string call = std::string("\0", 1) + R"(Cs6"LuaCMD"z)";
  const std::string md5(32, 'a');
  for (const std::string& prefix :
       {"10001|12345678901234567890123|" + md5,  // time beyond i64
        "10001||" + md5, std::string("10001|1700000000|short"), std::string()}) {
    SCOPED_TRACE(prefix);
    auto answer = raw.SendAndReceive(prefix + call);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    // For the transport a refusal is an ordinary answer: it returns the encoded error as bytes,
    // and turning that into a failure is left to the layers above.
    EXPECT_EQ(*answer, hprose::EncodeError(vesksim::Server::kBadSignature));
  }
}

TEST_F(VeskSim, SmsCaptchaResultRules) {
  auto vk = Connect();
  struct Case {
    std::string phone;
    hprose::Map answer;
    bool want;
    std::string msg;
  };
  // Success takes a boolean true and a "msg" together: case 1 lacks the message, and case 4 has
  // the integer 1 instead of true. `Msg` is filled from the answer on failure and stays empty on
  // success, as case 2 shows.
  const Case cases[] = {
      {"1", {{Value("success"), Value(true)}}, false, ""},
      {"2", {{Value("success"), Value(true)}, {Value("msg"), Value("sent")}}, true, ""},
      {"3",
       {{Value("success"), Value(false)}, {Value("msg"), Value("too often")}},
       false,
       "too often"},
      {"4", {{Value("success"), Value(1)}, {Value("msg"), Value("odd")}}, false, "odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    sim_.SetSms(c.phone, Value(c.answer));
    auto client = vk->NewClient();
    EXPECT_EQ(client->SmsCaptcha(c.phone, "123456"), c.want);
    EXPECT_EQ(client->Msg, c.msg);
  }
  const auto last = sim_.Calls().back();
  EXPECT_EQ(last.method, "SmsCaptcha");
  EXPECT_EQ(last.args, (hprose::List{Value("4"), Value("123456")}));
}

TEST_F(VeskSim, LuaCMDGivesTextAndSuccessOnlyForCodeZero) {
  auto vk = Connect();
  sim_.SetLuaCMD("family -close 12", 3, "club busy");
  sim_.SetLuaCMD("family -open 12", 0, "done");
  auto client = vk->NewClient();
  // The typed client gives the text first and a success flag second, whereas `API().LuaCMD` gives
  // the code first and the text second.
  EXPECT_EQ(client->LuaCMD(Command("family -close 12")),
            std::make_pair(std::string("club busy"), false));
  EXPECT_EQ(client->Msg, "club busy");
  EXPECT_EQ(client->LuaCMD(Command("family -open 12")), std::make_pair(std::string("done"), true));
  EXPECT_EQ(client->Msg, "done");
}

TEST_F(VeskSim, UserInfoNoLoginDataDecodesTheUserRecord) {
  auto vk = Connect();
  // The record travels as JSON text with its own key names: "nick" ends up in `NickName`,
  // "channelid" in `ChannelID`.
  sim_.SetUser(1001, R"({"result":0,"id":1001,"nick":"小明","appid":3,"channelid":7,"city":4401,)"
                     R"("LoginData":{"session":"s1","app":3}})");
  sim_.SetUser(1002, "not json");
  auto client = vk->NewClient();

  const vesk::User known = client->UserInfoNoLoginData(1001);
  EXPECT_EQ(known.ID, 1001u);
  EXPECT_EQ(known.NickName, "小明");
  EXPECT_EQ(known.AppID, 3u);
  EXPECT_EQ(known.ChannelID, 7u);
  EXPECT_EQ(known.City, 4401);
  ASSERT_NE(known.LoginData, nullptr);
  EXPECT_EQ(known.LoginData->Session, "s1");

  EXPECT_EQ(client->UserInfoNoLoginData(5).ID, 0u);  // unknown player

  // An undecodable record does not fail the call: the client logs to stderr and returns an empty
  // user, as checked at the end.
  testing::internal::CaptureStderr();
  const vesk::User bad = client->UserInfoNoLoginData(1002);
  const std::string line = testing::internal::GetCapturedStderr();
  const std::string head = "####/##/## ##:##:## ";
  EXPECT_TRUE(Shaped(line.substr(0, head.size()), head)) << line;
  const std::string message = "Json Decode[not json] Error:";
  EXPECT_EQ(line.substr(head.size(), message.size()), message) << line;
  // The head is 20 characters and the message 28; with the newline that makes 49. A longer line
  // proves that a reason follows "Error:", without tying the test to its wording.
  EXPECT_GT(line.size(), head.size() + message.size() + 1);
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(bad.ID, 0u);
  EXPECT_EQ(bad.NickName, "");

  EXPECT_EQ(sim_.Calls().back().args, (hprose::List{Value(1002)}));
}

TEST_F(VeskSim, ProcedurePassesNameAndValuesAndGivesTheResultUnchanged) {
  auto vk = Connect();
  // Mixes a named object with a map keyed by an integer, two shapes that would no longer compare
  // equal if the client converted the result on the way.
  const Value rows(
      hprose::List{Value(hprose::Object{"Row", {{"id", Value(1)}, {"name", Value("alice")}}}),
                   Value(hprose::Map{{Value(2), Value("bob")}})});
  sim_.SetProcedure("p_web_GetUserInfo", rows);
  EXPECT_EQ(vk->NewClient()->Procedure("p_web_GetUserInfo", {Value("440101"), Value("idcard")}),
            rows);
  // The procedure name and its values arrive as one flat argument list, not as a name and a nested
  // list.
  EXPECT_EQ(sim_.Calls().back().args,
            (hprose::List{Value("p_web_GetUserInfo"), Value("440101"), Value("idcard")}));
}

TEST_F(VeskSim, MalformedOrWrongShapedAnswersFailTheCall) {
  auto vk = Connect();
  vesksim::Answer bad;
  // The packet is framed correctly and carries the right id, so it reaches the waiting call and
  // fails there, in decoding the answer.
  bad.raw = [](uint32_t id, const std::string&) { return DuplexPacket(id, "Xz"); };
  sim_.On("LuaCMD", "bad", bad);
  EXPECT_EQ(Failure([&] { vk->API().LuaCMD(Command("bad")); }), "Wrong Response: \r\nXz");

  vesksim::Answer number;
  // Well-formed, but a number where the user record's text is expected, so it is the conversion
  // that fails.
  number.result = Value(5);
  sim_.On("UserInfoNoLoginData", "9", number);
  EXPECT_THAT(Failure([&] { vk->NewClient()->UserInfoNoLoginData(9); }),
              HasSubstr("cannot convert"));
  // Calls that end in an exception must give back their place in the count as well.
  EXPECT_EQ(vk->GetConcurrent(), 0);
}

TEST_F(VeskSim, OpDataXCarriesClientInfoInThePrefixAndKeepsTheChanges) {
  auto vk = Connect();
  vesksim::Answer ok;
  // The second element maps an item's id to its change: item 1 goes from 10 by 5 to 15, which
  // `LastOpDataRet` then holds.
  ok.result = Value(hprose::List{
      Value("ok"),
      Value(hprose::Map{{Value(1), Value(hprose::Map{{Value("Before"), Value(10)},
                                                     {Value("Value"), Value(5)},
                                                     {Value("After"), Value(15)}})}})});
  sim_.On("OpDataX", "", ok);
  auto client = vk->GetClient();
  client->SetClientInfo(7, 8, 9);
  EXPECT_TRUE(client->OpDataX(2, 1001, {{1, 5}}, {1, 4}));
  // Stops the test if the entry is missing; the `[]` below would otherwise insert an empty one.
  ASSERT_EQ(client->LastOpDataRet.count(1), 1u);
  EXPECT_EQ(client->LastOpDataRet[1].After, 15);

  const auto call = sim_.Calls().back();
  // The three numbers are appended to the signature prefix, and the signature still has to hold
  // with them there.
  EXPECT_EQ(call.client_info, "|7|8|9");
  EXPECT_TRUE(call.signature_ok);
  ASSERT_FALSE(call.args.empty());
  EXPECT_EQ(call.args[0], Value(2));  // optype first: the client info left the argument list
  EXPECT_EQ(call.args[3], Value(5));  // the flags OR-ed

  client->Reset();
  EXPECT_TRUE(client->ClientInfo().empty() && client->LastOpDataRet.empty() && client->Msg.empty());
  // The client is handed back by move and must not be used after this; the next `GetClient` gives
  // one bound to the same API.
  vk->PutClient(std::move(client));
  EXPECT_EQ(vk->GetClient()->API(), &vk->API());
}

TEST_F(VeskSim, GenericCallByEntryName) {
  auto vk = Connect();
  vesksim::Answer pong;
  pong.result = Value("pong");
  sim_.On("PingIP", "", pong);
  // `Call` returns a failure as a value, unlike the typed calls, which throw `CallFailure`.
  auto r = vk->API().Call("PingIP", {Value("127.0.0.1")});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, Value("pong"));

  // Refused by the client itself, since the name is not in its table. "Kick" below is in the
  // table, so that refusal comes from the service, which names the function in lower case.
  auto unknown = vk->API().Call("NoSuchEntry", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "vesk: no entry NoSuchEntry");

  auto refused = vk->API().Call("Kick", {Value(1)});  // the simulator does not serve it
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Can't find this function kick().");
}

TEST(VeskTransport, PeerClosingAtOnceLeavesTheConnectionClosed) {
  // A peer that closes every connection as soon as it is accepted, while a second thread keeps
  // the limiter's lock busy: however Connect and the failing read interleave, the connection
  // ends closed, so the next call meets "The Client is already closed" (a renewal error), never
  // a time-out.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one on `bind`; `getsockname` then reads
  // it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 64), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Ends when `accept` fails, which the shutdown of the listening socket at the end of the test
  // brings about.
  std::thread closer([lfd] {
    for (int fd; (fd = ::accept(lfd, nullptr, nullptr)) >= 0;) ::close(fd);
  });

  vesk::FullDuplexTCPClient client(text::Sprintf("tcp4://127.0.0.1:%d/", ntohs(addr.sin_port)));
  // Bounds an attempt in which the closing goes unnoticed: it would end in "timeout", the one text
  // the loop refuses.
  client.SetTimeout(milliseconds(2000));
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done.load()) (void)client.InFlight();
  });
  // The interleaving differs from run to run, so many attempts are made on the same client, which
  // has to connect anew each time.
  for (int i = 0; i < 500; ++i) {
    // Succeeds although the peer closes at once: the handshake is complete before the other side's
    // `accept` returns.
    ASSERT_FALSE(client.Connect());
    auto r = client.SendAndReceive("x");
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().Text(), "timeout") << "attempt " << i;
  }
  done = true;
  busy.join();
  client.Close();
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  // Possible only after the shutdown above, as the thread would otherwise still be blocked in
  // `accept`.
  closer.join();
}

TEST(VeskAPIsTable, UsedEntriesStandInTableOrder) {
  const auto& entries = vesk::kEntries;
  auto before = [&](std::string_view entry) -> std::string_view {
    const auto it = std::find(entries.begin(), entries.end(), entry);
    return it == entries.begin() || it == entries.end() ? "<none>" : *(it - 1);
  };
  EXPECT_EQ(before("UserInfoNoLoginData"), "UserInfo");
  EXPECT_EQ(before("SmsCaptcha"), "SysMsg");
  EXPECT_EQ(before("LuaCMD"), "ProcessDangerPhone");
  EXPECT_EQ(before("Procedure"), "UpdatePromotionData");
  EXPECT_EQ(entries.front(), "Test");
  EXPECT_EQ(entries.back(), "PingIP");
}

TEST(VeskInstance, NewInstanceAppliesDefaultsAndReportsAnUnreachableService) {
  vesk::Option o;
  o.IP = "127.0.0.1";
  o.Port = testsupport::FreePort();  // nothing listens on it
  o.AppID = kAppID;
  o.AuthKey = "top-secret-key";
  auto r = vesk::NewInstance(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            text::Sprintf("dial tcp4 127.0.0.1:%d: connect: connection refused", o.Port));
  // `NewInstance` writes the defaults into the caller's option, and does so even though the
  // connection then fails.
  EXPECT_EQ(o.RetryInterval, 500);
  EXPECT_EQ(o.RetryCount, 10);
  EXPECT_EQ(o.MaxConcurrentRequests, 51200);
  EXPECT_EQ(o.SlowLimit, 0);

  // Covers the three ways of formatting an option as a whole, none of which may print the key.
  const std::string printed = text::Sprintf("%+v %v %#v", o, o, o);
  EXPECT_EQ(printed.find("top-secret-key"), std::string::npos) << printed;
}

}  // namespace
