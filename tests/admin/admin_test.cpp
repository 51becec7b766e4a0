// The request signature and the Authorization middleware: the signing functions against digests
// computed apart from this code, and the middleware through real HTTP with the configuration
// it reads changed per case.
#include "admin/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "form/form.h"
#include "http/http.h"
#include "support/http_client.h"
#include "tools/md5.h"

namespace {

using testsupport::Client;

// Both the signing tests and the fixture's configuration use this key. The digests written out as
// literals in this file were made with it, so changing one character here invalidates them all.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Signing functions

TEST(Sign, JoinStrAndMd5MatchIndependentDigests) {
  // Digests: uppercase hex MD5 of the joined text + "&token=" + kKey, computed with md5sum.
  struct Case {
    // The first and last cases list their pairs out of key order. The expected text has them
    // sorted by key and without "sign".
    tools::Values values;
    std::string joined;
    // With nothing to join, the hashed text is just "&token=" and the key, which is why the two
    // empty cases expect the same digest.
    std::string md5;
  } cases[] = {
      {{{"clubid", "12"}, {"ban_reason", "a+b"}, {"sign", "x"}},
       "ban_reason=a+b&clubid=12",
       "C8382A033D7E31E2FC9A2B06FFEC15D3"},
      {{{"sign", "x"}}, "", "F4400D5A507BFD9658BA4B5D74587ADB"},  // only a sign
      {{}, "", "F4400D5A507BFD9658BA4B5D74587ADB"},
      {{{"token", "abc"}, {"clubid", "12"}},
       "clubid=12&token=abc",  // "token" is an ordinary key in its sorted place
       "7D0D3F20A093DCC34E39DF3B55E3A271"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.joined);
    EXPECT_EQ(tools::JoinStr(tc.values), tc.joined);
    EXPECT_EQ(tools::Md5(tc.values, kKey), tc.md5);
  }
}

// The verdict comes with a message: empty on success, one text for a wrong, overlong or absent
// sign, and another when the key itself is empty. The empty-key case carries a correct digest, so
// only the key can cause its refusal.
TEST(Sign, VerifyMd5) {
  const std::string digest = "06073EEB4C1D21E6816D2C5028B76E12";  // of clubid=12
  std::string lower = digest;
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  // The lowered digest shows that the letter case of a sign does not matter.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    tools::Values values;
    std::string key;
    bool ok;
    std::string msg;
  } cases[] = {
      {{{"clubid", "12"}, {"sign", digest}}, kKey, true, ""},
      {{{"clubid", "12"}, {"sign", lower}}, kKey, true, ""},
      {{{"clubid", "13"}, {"sign", digest}}, kKey, false, "签名验证失败"},
      {{{"clubid", "12"}, {"sign", digest + "0"}}, kKey, false, "签名验证失败"},
      {{{"clubid", "12"}}, kKey, false, "签名验证失败"},
      {{{"clubid", "12"}, {"sign", digest}}, "", false, "验证参数缺失"},
  };
  for (const auto& tc : cases) {
    auto [ok, msg] = tools::VerifyMd5(tc.values, tc.key);
    EXPECT_EQ(ok, tc.ok) << tools::JoinStr(tc.values);
    EXPECT_EQ(msg, tc.msg);
  }
}

TEST(Sign, SignedFormEscapesFirstValuesAndTheFastPathAgrees) {
  form::Values body;
  // An error object converts to true when it holds an error, so ASSERT_FALSE here means that
  // parsing succeeded.
  ASSERT_FALSE(form::ParseQuery("c=x+y&b=~&a=*&a=second&sign=S&e=%E4%B8%AD", body));
  const tools::Values signed_form = tools::SignedForm(body);
  // Traced per key: "a" keeps its first value "*", written as %2A; "b" keeps its tilde; the blank
  // in "c" is written as "+"; "e" comes back as the same escapes. "sign" is dropped and the rest
  // is in key order.
  EXPECT_EQ(tools::JoinStr(signed_form), "a=%2A&b=~&c=x+y&e=%E4%B8%AD");

  // The fast path that Authorization takes gives the same verdict as the map, for signs of a
  // digest's length, escaped or not, and of other lengths, which it refuses without hashing.
  const std::string digest = tools::Md5(signed_form, kKey);
  std::string lower = digest;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A digest has 32 characters. The prefix of 29 plus "%2A" is also 32 as sent but only 30 once
  // decoded, while the prefix of 30 plus "+" is 31 either way. The raw and the decoded length of a
  // sign can therefore differ, and both paths must still agree.
  for (std::string sign :
       {digest, lower, std::string("wrong"), std::string(), digest.substr(0, 31), digest + "0",
        digest.substr(0, 29) + "%2A", digest.substr(0, 30) + "+"}) {
    SCOPED_TRACE(sign);
    const std::string text = "c=x+y&b=~&a=*&a=second&e=%E4%B8%AD&sign=" + sign;
    form::Values with_sign;  // refers into `text`
    ASSERT_FALSE(form::ParseQuery(text, with_sign));
    // This compares the whole pair, so the message must agree as well as the verdict.
    EXPECT_EQ(tools::VerifyBodyForm(with_sign, kKey),
              tools::VerifyMd5(tools::SignedForm(with_sign), kKey));
  }
  form::Values abc;
  // The sign is a fixed digest, so the fast path is held to an absolute value here; the loop above
  // only holds the two paths to each other. The raw blank in "c" stands for the same value as "+"
  // would.
  ASSERT_FALSE(form::ParseQuery("a=*&b=~&c=x y&sign=CCFDF80FACE491CAE5CAD743C5339B7C", abc));
  EXPECT_TRUE(tools::VerifyBodyForm(abc, kKey).first);
}

TEST(Sign, ConstantTimeComparisons) {
  // These check the verdicts, not the timing. "ab" against "abc" covers a common prefix with
  // different lengths, and "ABC" shows that the plain variant respects letter case.
  EXPECT_TRUE(tools::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(tools::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(tools::ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(tools::ConstantTimeEqual("abc", "ABC"));
  EXPECT_TRUE(tools::ConstantTimeEqualFold("aBc09", "AbC09"));
  EXPECT_FALSE(tools::ConstantTimeEqualFold("a", "b"));
  // The two characters differ only in bit 0x20, the bit that separates upper from lower case in
  // ASCII. A fold that ignored this bit for every character would wrongly call them equal.
  EXPECT_FALSE(tools::ConstantTimeEqualFold("@", "`"));  // 0x40 and 0x60 are not letters
}

// ---------------------------------------------------------------------------------------------
// Run modes

TEST(Modes, ParseMode) {
  EXPECT_EQ(*admin::ParseMode("debug"), admin::Mode::kDebug);
  // An empty mode is accepted and selects debug, so leaving the mode blank is not an error.
  EXPECT_EQ(*admin::ParseMode(""), admin::Mode::kDebug);
  EXPECT_EQ(*admin::ParseMode("release"), admin::Mode::kRelease);
  EXPECT_EQ(*admin::ParseMode("test"), admin::Mode::kTest);
  // Mode names are case-sensitive, and the error must quote the refused value so that an operator
  // can find it.
  auto bad = admin::ParseMode("Release");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), testing::HasSubstr("Release"));
}

TEST(ModesDeathTest, RunStopsTheProcessOnAnUnknownMode) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. It wants
  // exit code 1 and the bad mode named on standard error. GoogleTest runs suites whose names end
  // in DeathTest before the others.
  EXPECT_EXIT((void)admin::Run(0, {"staging"}), testing::ExitedWithCode(1), "staging");
}

TEST(Run, ReturnsWhenThePortCannotBeOpened) {
  http::Router router;
  http::Options options;  // all interfaces, as Run listens
  http::Server taken(options, router);
  // The port is read only after Start has opened it. The server stays alive to the end of the
  // test, which keeps the port occupied while Run tries to bind it.
  ASSERT_FALSE(taken.Start());
  const int port = taken.Port();
  core::Error err = admin::Run(port, {"release"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), testing::StartsWith("listen tcp :" + std::to_string(port) + ": bind: "));
  // The mode is applied even though the port never opened, and it can be read for the whole
  // process after Run has returned.
  EXPECT_EQ(admin::RouterMode(), admin::Mode::kRelease);
  // 70000 lies above the highest port, 65535. Cut down to 16 bits it would become 4464, a valid
  // port, so the number must be refused and not truncated.
  EXPECT_TRUE(admin::Run(70000, {}));
}

// ---------------------------------------------------------------------------------------------
// Authorization through HTTP

// What the handler bound, to show which requests reached it and from which sources.
struct Probe {
  // The defaults matter to the expected texts: "clubid=0" or "union=0" in an answer means that no
  // accepted source supplied the field.
  int64_t ClubID = 0;
  int64_t Union = 0;
  std::string BanMsg;
  // Each entry ties a member to the key it is bound from. The same keys serve the URL query, the
  // form bodies and the JSON body in the tests below.
  static constexpr auto fields = std::tuple{core::Field{"ClubID", &Probe::ClubID, "clubid"},
                                            core::Field{"Union", &Probe::Union, "union"},
                                            core::Field{"BanMsg", &Probe::BanMsg, "ban_msg"}};
};

// Each test gets its own router and server, while the configuration belongs to the process. Tests
// change it with Configure while the server is running, and the next request must already follow
// the new settings.
class AuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The middleware is attached to the router itself, not to the "/v1" group. The cases with
    // unrouted paths depend on that, since they expect the check to run there too.
    router_.Use(admin::Authorization);
    router_.Group("/v1").POST("/admin/setCate", [](http::Context& c) {
      Probe p;
      std::string out = "reached";
      if (c.Bind(p)) {
        out += " bind error";
      } else {
        // The answer spells out each bound value, so comparing one body shows both that the
        // handler was reached and what it received.
        out += " clubid=" + std::to_string(p.ClubID) + " union=" + std::to_string(p.Union) +
               " ban_msg=" + p.BanMsg;
      }
      c.Write(core::Answer{200, "text/plain", out});
    });
    http::Options options;
    options.address = "127.0.0.1";
    server_ = std::make_unique<http::Server>(options, router_);
    core::Error err = server_->Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a server
    // that did not start.
    ASSERT_FALSE(err) << err.Text();
  }

  static void Configure(const std::string& run_mode, bool cross, const std::string& sign_key,
                        const std::string& debug_token) {
    // The strings are placed between double quotes without escaping, so arguments must not contain
    // a quote or a backslash.
    std::string doc = "port: 8080\nrun_mode: \"" + run_mode +
                      "\"\ncross: " + (cross ? "true" : "false") + "\nsign_key: \"" + sign_key +
                      "\"\ndebug_token: \"" + debug_token + "\"\n";
    core::Error err = config::LoadYaml(doc);
    ASSERT_FALSE(err) << err.Text();
  }

  // A body form signed with kKey: `fields` URL-encoded as given, then "&sign=<digest>".
  static std::string Signed(const std::string& fields, bool lowercase = false) {
    form::Values v;
    // ASSERT macros need a function that returns void; this one returns a string, so it can only
    // use EXPECT.
    EXPECT_FALSE(form::ParseQuery(fields, v));
    // The digest covers the decoded and re-escaped fields, while the body sends them as written.
    // For "ban_msg=*" the digest is made over "ban_msg=%2A".
    std::string sign = tools::Md5(tools::SignedForm(v), kKey);
    if (lowercase) {
      for (char& c : sign) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return fields.empty() ? "sign=" + sign : fields + "&sign=" + sign;
  }

  // Declared before server_, so it is destroyed after it: members go in reverse order, and the
  // server was built on this router.
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// Refusals are compared byte for byte, so the order of the JSON members counts. The 401 stands
// only in the body; the HTTP status of a refusal is 200.
constexpr const char* kRefused = R"({"msg":"签名验证失败","status":401})";
constexpr const char* kNoKey = R"({"msg":"验证参数缺失","status":401})";
constexpr const char* kJsonType = "application/json; charset=utf-8";

TEST_F(AuthorizationTest, SignatureDebugModeAndDebugToken) {
  struct Case {
    const char* name;
    // Only "debug" skips the check. "test" refuses an unsigned request just as "release" does.
    std::string run_mode;
    // With an empty key even a correctly signed request gets kNoKey, so a missing setting closes
    // the route instead of opening it.
    std::string sign_key;
    // A token admits a request only from the body and only on an exact match: "tok2" fails against
    // "tok". An empty setting matches nothing, or else "token=" would pass wherever no token is
    // configured.
    std::string debug_token;
    std::string target;
    // For the repeated key, "clubid=12&clubid=99" carries the digest of "clubid=12" alone. The
    // first value is both the one signed and the one bound, so the handler sees 12 and the 99 has
    // no effect.
    std::string body;
    std::string want;  // the answer's body
  } cases[] = {
      {"debug mode passes unsigned", "debug", kKey, "", "/v1/admin/setCate", "clubid=12",
       "reached clubid=12 union=0 ban_msg="},
      {"unsigned in release", "release", kKey, "", "/v1/admin/setCate", "clubid=12", kRefused},
      {"test mode checks like release", "test", kKey, "", "/v1/admin/setCate", "clubid=12",
       kRefused},
      {"signed, uppercase sign", "release", kKey, "", "/v1/admin/setCate", Signed("clubid=12"),
       "reached clubid=12 union=0 ban_msg="},
      {"signed, lowercase sign", "release", kKey, "", "/v1/admin/setCate",
       Signed("clubid=12", true), "reached clubid=12 union=0 ban_msg="},
      {"a changed value", "release", kKey, "", "/v1/admin/setCate",
       "clubid=13&sign=06073EEB4C1D21E6816D2C5028B76E12", kRefused},
      {"blank, star and tilde escaped", "release", kKey, "", "/v1/admin/setCate",
       "ban_msg=a+b*~&sign=" + tools::Md5({{"ban_msg", "a+b%2A~"}}, kKey),
       "reached clubid=0 union=0 ban_msg=a b*~"},
      {"signed over the unescaped star", "release", kKey, "", "/v1/admin/setCate",
       "ban_msg=*&sign=" + tools::Md5({{"ban_msg", "*"}}, kKey), kRefused},
      {"repeated key: the first value is signed", "release", kKey, "", "/v1/admin/setCate",
       "clubid=12&clubid=99&sign=06073EEB4C1D21E6816D2C5028B76E12",
       "reached clubid=12 union=0 ban_msg="},
      {"token as an ordinary field", "release", kKey, "tok", "/v1/admin/setCate",
       "clubid=12&token=abc&sign=7D0D3F20A093DCC34E39DF3B55E3A271",
       "reached clubid=12 union=0 ban_msg="},
      {"only a sign", "release", kKey, "", "/v1/admin/setCate",
       "sign=F4400D5A507BFD9658BA4B5D74587ADB", "reached clubid=0 union=0 ban_msg="},
      {"debug token in the body", "release", kKey, "tok", "/v1/admin/setCate",
       "clubid=12&token=tok", "reached clubid=12 union=0 ban_msg="},
      {"debug token in the query only", "release", kKey, "tok", "/v1/admin/setCate?token=tok",
       "clubid=12", kRefused},
      {"a wrong debug token", "release", kKey, "tok", "/v1/admin/setCate", "token=tok2", kRefused},
      {"empty debug token setting, empty token field", "release", kKey, "", "/v1/admin/setCate",
       "clubid=12&token=", kRefused},
      {"no signing key", "release", "", "", "/v1/admin/setCate", Signed("clubid=12"), kNoKey},
      {"unrouted path is checked too", "release", kKey, "", "/v1/admin/nothing", "", kRefused},
      {"unrouted path after the check", "debug", kKey, "", "/v1/admin/nothing", "",
       "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configure(tc.run_mode, false, tc.sign_key, tc.debug_token);
    Client client(server_->Port());
    auto r = client.Do("POST", tc.target, tc.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, tc.want);
    // The expected bodies that begin with a brace are the refusals. Only for them are the HTTP
    // status and content type checked.
    if (tc.want.front() == '{') {
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->Header("Content-Type"), kJsonType);
    }
  }
}

TEST_F(AuthorizationTest, MultipartBodyIsSignedLikeAForm) {
  Configure("release", false, kKey, "");
  // Parts carry raw values, but the signature is still made over the URL-escaped form, so the
  // "x*y" sent below is signed as "x%2Ay".
  const std::string sign = tools::Md5({{"clubid", "12"}, {"ban_msg", "x%2Ay"}}, kKey);
  auto part = [](const std::string& name, const std::string& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  // The last part has a filename, which makes it a file. Its "7" is left out of the digest and
  // does not bind, or else the signature would fail or union would become 7.
  const std::string body = part("clubid", "12") + part("ban_msg", "x*y") + part("sign", sign) +
                           "--B\r\nContent-Disposition: form-data; name=\"union\"; "
                           "filename=\"u.txt\"\r\n\r\n7\r\n--B--\r\n";
  Client client(server_->Port());
  auto r = client.Do("POST", "/v1/admin/setCate", body, "multipart/form-data; boundary=B");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "reached clubid=12 union=0 ban_msg=x*y");  // a file is not a field
}

TEST_F(AuthorizationTest, SignedRequestsBindFromTheSignedBodyOnly) {
  // Fields the signature does not cover (the URL query) must not reach the handler of a request
  // admitted by its signature; with the debug token or in debug mode, the query binds.
  const std::string target = "/v1/admin/setCate?union=1&ban_msg=evil&clubid=99";
  Client client(server_->Port());

  Configure("release", false, kKey, "tok");
  auto r = client.Do("POST", target, Signed("clubid=12"));
  ASSERT_TRUE(r);
  // The signature covers only clubid=12, so the query's union and ban_msg are dropped and its
  // clubid=99 does not replace the signed value.
  EXPECT_EQ(r->body, "reached clubid=12 union=0 ban_msg=");

  r = client.Do("POST", target, "clubid=12&token=tok");
  ASSERT_TRUE(r);
  // The query now fills union and ban_msg, but clubid stays 12: where body and query both have a
  // field, the body wins.
  EXPECT_EQ(r->body, "reached clubid=12 union=1 ban_msg=evil");

  Configure("debug", false, kKey, "");
  r = client.Do("POST", target, "clubid=12");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "reached clubid=12 union=1 ban_msg=evil");

  // A JSON body carries no signed form, so it passes only without the signature check.
  r = client.Do("POST", "/v1/admin/setCate", R"({"clubid":12,"union":3})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "reached clubid=12 union=3 ban_msg=");
  Configure("release", false, kKey, "");
  // A "sign" member inside JSON does not count as a form sign, so the request is refused like an
  // unsigned one.
  r = client.Do("POST", "/v1/admin/setCate", R"({"clubid":12,"sign":"x"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kRefused);
}

TEST_F(AuthorizationTest, CrossOriginHeadersAndPreflight) {
  const std::vector<std::pair<std::string, std::string>> cors = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers",
       "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,Orderid"},
      {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, PATCH, DELETE"},
      {"Access-Control-Expose-Headers",
       "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type"},
      {"Access-Control-Allow-Credentials", "true"},
  };
  Client client(server_->Port());

  Configure("release", true, kKey, "");
  // Preflights are answered ahead of both signature check and routing: the mode is release, the
  // requests are unsigned, and "/anything" has no route.
  for (const char* path : {"/v1/admin/setCate", "/anything"}) {
    auto r = client.Do("OPTIONS", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204u);
    EXPECT_EQ(r->body, "");
    for (const auto& [name, value] : cors) EXPECT_EQ(r->Header(name), value) << name;
    // Header gives an empty string for an absent header. A 204 has no body, so neither its type
    // nor its length may be sent.
    EXPECT_EQ(r->Header("Content-Type"), "");
    EXPECT_EQ(r->Header("Content-Length"), "");
  }
  auto refused = client.Do("POST", "/v1/admin/setCate", "clubid=1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, kRefused);
  // A refusal carries the cross-origin headers too; without them a browser would hide the answer
  // from the calling page.
  EXPECT_EQ(refused->Header("Access-Control-Allow-Origin"), "*");

  Configure("release", false, kKey, "");
  auto r = client.Do("OPTIONS", "/v1/admin/setCate");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // With cross off, OPTIONS is a request like any other: it meets the signature check and is
  // refused, without cross-origin headers.
  EXPECT_EQ(r->body, kRefused);
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "");
}

TEST_F(AuthorizationTest, GetToARouteIsRefusedInReleaseAndNotFoundInDebug) {
  Client client(server_->Port());
  Configure("release", false, kKey, "");
  auto r = client.Do("GET", "/v1/admin/setCate");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // The check runs before routing, so a release server does not reveal whether the path or the
  // method exists.
  EXPECT_EQ(r->body, kRefused);

  Configure("debug", false, kKey, "");
  r = client.Do("GET", "/v1/admin/setCate");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
  // A known path with the wrong method gives 404, not 405.
  EXPECT_EQ(r->body, "404 page not found");
}

}  // namespace
