// The API document: its values and template, its routes against the route table and the request
// records, its answer definitions, and the browser's routes on a port of the test's own.
#include "docs/docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "admin/admin.h"
#include "admins/admins.h"
#include "admins/cards.h"
#include "admins/closure.h"
#include "admins/create.h"
#include "admins/dissolve.h"
#include "core/record.h"
#include "http/http.h"
#include "support/http_client.h"

namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compares the parsed document with what the program itself knows: the paths admin::Register puts
// in a router, and the fields core::ForEachField finds in the request records. A route or a record
// field changed on one side alone therefore fails here. Tables written by hand hold the rest, such
// as tags, summary prefixes and answer shapes. The template test calls docs::Fill directly with
// values of its own, and the last test fetches the document over HTTP and expects exactly the text
// of docs::ReadDoc.
Json Doc() { return Json::parse(docs::ReadDoc()); }

TEST(DocsTest, DocumentIsSwaggerTwoWithTheServicesValues) {
  const Json doc = Doc();
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/v1");
  EXPECT_EQ(doc["host"], "");
  // No schemes must come out as an empty list; null would not compare equal to Json::array().
  EXPECT_EQ(doc["schemes"], Json::array());
  EXPECT_EQ(doc["info"],
            (Json{{"description", "亲友圈服务Api.</br> 接口规范: </br> 1.接口中金额单位为分"},
                  {"title", "亲友圈 API"},
                  {"contact", Json::object()},
                  {"license", Json::object()},
                  {"version", "0.1"}}));
  // The registered reader is ReadDoc.
  auto registered = docs::Read("swagger");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(*registered, docs::ReadDoc());
  EXPECT_FALSE(docs::Read("other").has_value());
}

TEST(DocsTest, TemplateFillingAndItsFailures) {
  // The document's template holds exactly the six placeholders.
  const std::string& tmpl = docs::Template();
  std::size_t actions = 0;
  // The search resumes two characters past each hit, so a pair of braces counts once. The total
  // together with the six texts below rules out a seventh placeholder in any spelling.
  for (auto at = tmpl.find("{{"); at != std::string::npos; at = tmpl.find("{{", at + 2)) ++actions;
  EXPECT_EQ(actions, 6u);
  for (const char* p :
       {"\"schemes\": {{ marshal .Schemes }},", "\"{{.Description}}\"", "\"{{.Title}}\"",
        "\"{{.Version}}\"", "\"host\": \"{{.Host}}\"", "\"basePath\": \"{{.BasePath}}\""}) {
    EXPECT_THAT(tmpl, HasSubstr(p));
  }

  // In order: version, host, base path, schemes, title, description. The first row shows it: 1.2,
  // h:1, /b and T come from the first, second, third and fifth values.
  docs::SwaggerInfo info{"1.2", "h:1", "/b", {"http", "https"}, "T", "one\ntwo\n"};
  // A list prints in brackets with spaces between its items, and as JSON through marshal. When one
  // action fails the whole text comes back as it was, so even a good {{.Version}} before the bad
  // action stays unfilled.
  struct Case {
    std::string tmpl, want;
  } cases[] = {
      {"[{{.Version}}|{{.Host}}|{{ .BasePath }}|{{.Title}}]", "[1.2|h:1|/b|T]"},
      {"{{ marshal .Schemes }} {{.Schemes}}", R"(["http","https"] [http https])"},
      {"\"{{.Description}}\"", R"("one\ntwo\n")"},  // line breaks as backslash and n
      {"{{ marshal .Title }}", R"("T")"},
      // A template that does not parse or execute comes back unfilled.
      {"{{.Version}} {{.Title", "{{.Version}} {{.Title"},
      {"{{.Version}} {{ upper .Title }}", "{{.Version}} {{ upper .Title }}"},
      {"{{.Version}} {{.Nothing}}", "{{.Version}} {{.Nothing}}"},
      {"no actions", "no actions"},
  };
  for (const auto& c : cases) EXPECT_EQ(docs::Fill(c.tmpl, info), c.want) << c.tmpl;
}

// The route table's paths, relative to "/v1".
std::vector<std::string> RoutedPaths() {
  // A router of its own is enough to read the route table; no server is started.
  http::Router router;
  admin::Register(router);
  std::vector<std::string> out;
  for (const std::string& r : router.Routes()) {
    // Not an ASSERT, since a fatal check cannot be used in a function that returns a value.
    EXPECT_THAT(r, StartsWith("POST /v1/")) << r;
    // "POST /v1" is 8 characters, so "POST /v1/admin/propx" becomes "/admin/propx", the form of
    // the document's keys under its base path.
    out.push_back(r.substr(std::string("POST /v1").size()));
  }
  return out;
}

TEST(DocsTest, EveryRouteOfTheTableIsDocumentedAndNoOther) {
  const Json doc = Doc();
  std::vector<std::string> documented;
  for (const auto& [path, item] : doc["paths"].items()) {
    documented.push_back(path);
    // A single entry that is "post" leaves no room for another method or for parameters set on the
    // path as a whole.
    EXPECT_EQ(item.size(), 1u) << path;
    EXPECT_TRUE(item.contains("post")) << path;
  }
  std::vector<std::string> routed = RoutedPaths();
  // Sorting makes the order of registration irrelevant, while comparing vectors rather than sets
  // still shows a route registered twice.
  std::sort(documented.begin(), documented.end());
  std::sort(routed.begin(), routed.end());
  EXPECT_EQ(documented, routed);
}

// The ten paths the document has always had, as they were; the others in the same form.
TEST(DocsTest, PathsKeepTheirTagsSummariesParametersAndAnswers) {
  // The parameters are listed in the document's own order, and comparing them as vectors makes
  // that order part of the check.
  struct Case {
    std::string path, tag;
    std::vector<std::pair<std::string, bool>> params;  // name, required
    std::string answer;
  } cases[] = {
      {"/admin/sendMsg", "客服-发送短信", {{"phone", true}}, "admins.SendMsgRsp"},
      {"/admin/cancelop",
       "客服-锁卡撤卡",
       {{"clubid", true}, {"uuid", false}},
       "admins.CancelopRsp"},
      {"/admin/closureClub",
       "客服-封停亲友圈",
       {{"clubid", true}, {"ban_msg", false}, {"ban_promoter", true}, {"ban_reason", true}},
       "admins.ClosureClubRsp"},
      {"/admin/createClub",
       "客服-创建亲友圈",
       {{"clubname", true}, {"userid", true}, {"union", true}},
       "admins.CreateRsp"},
      {"/admin/dissolveClub",
       "客服-解散亲友圈",
       {{"clubid", true}, {"union", true}},
       "admins.DissolveRsp"},
      {"/admin/opCard",
       "客服-亲友圈加卡/扣卡",
       {{"clubid", true}, {"opuser", true}, {"num", true}, {"type", true}},
       "admins.OpCardRsp"},
      {"/admin/opClosureGame",
       "客服-停止/解除创建游戏",
       {{"clubid", true},
        {"type", true},
        {"ban_msg", false},
        {"ban_promoter", true},
        {"ban_reason", true}},
       "admins.OpClosureGameRsp"},
      {"/admin/propx",
       "客服-充卡冲钻",
       {{"game_user_id", true},
        {"number", true},
        {"dataid", true},
        {"user_id", true},
        {"region", true},
        {"user_status", true}},
       "admins.PropxRsp"},
      {"/admin/replaceManage",
       "客服-替换圈主",
       {{"clubid", true}, {"userid", true}},
       "admins.ReplaceManageRsp"},
      {"/admin/userInfo", "客服-用户信息", {{"userid", true}}, "admins.UserInfoRsp"},
  };
  const Json doc = Doc();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Must stop here if the path is missing: doc is const, and the const operator[] of the JSON
    // library has no defined result for an absent key.
    ASSERT_TRUE(doc["paths"].contains(c.path));
    const Json& post = doc["paths"][c.path]["post"];
    EXPECT_EQ(post["tags"], Json::array({c.tag}));
    std::vector<std::pair<std::string, bool>> params;
    for (const Json& p : post["parameters"]) {
      if (p["in"] == "header") continue;  // Idempotency-Key: below
      EXPECT_EQ(p["in"], "body");
      EXPECT_FALSE(p["description"].get<std::string>().empty());
      // Name and mark convert from JSON to string and bool as the pair is built; a value of
      // another type throws and fails the test.
      params.emplace_back(p["name"], p["required"]);
    }
    EXPECT_EQ(params, c.params);
    EXPECT_EQ(post["responses"]["200"]["schema"]["$ref"], "#/definitions/" + c.answer);
  }
  // The rows above cover ten paths; this loop holds every documented path to the common form, so a
  // new route needs no row to be checked here.
  for (const auto& [path, item] : doc["paths"].items()) {
    SCOPED_TRACE(path);
    const Json& post = item["post"];
    EXPECT_EQ(post["consumes"], Json::array({"text/html"}));
    EXPECT_EQ(post["produces"], Json::array({"application/json"}));
    // Fatal, because the first tag is read next.
    ASSERT_EQ(post["tags"].size(), 1u);
    EXPECT_THAT(post["tags"][0].get<std::string>(), StartsWith("客服-"));
    EXPECT_THAT(post["summary"].get<std::string>(), StartsWith("admin-"));
    ASSERT_TRUE(post["responses"].contains("200"));
    // Every answer refers to a definition that exists.
    if (post["responses"]["200"].contains("schema")) {
      // The prefix is 14 characters long, so "#/definitions/admins.CreateRsp" is looked up as
      // "admins.CreateRsp". An answer without a schema is accepted and skips this check.
      const std::string ref = post["responses"]["200"]["schema"]["$ref"];
      EXPECT_TRUE(doc["definitions"].contains(ref.substr(std::string("#/definitions/").size())))
          << ref;
    }
  }
}

// The form fields of a request record: key -> (required, a text rather than a number).
template <core::Record T>
std::map<std::string, std::pair<bool, bool>> Fields() {
  std::map<std::string, std::pair<bool, bool>> out;
  // The lambda is generic because each field descriptor can have a type of its own, which carries
  // the member's type. The reference and const must come off first, as a reference type has no
  // Member to name.
  core::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    // Only std::string counts as text; every other member type is taken for a number. A required
    // integer gives {true, false}, an optional text {false, true}.
    out[std::string(f.key)] = {f.Has(core::kRequired), std::is_same_v<M, std::string>};
  });
  return out;
}

TEST(DocsTest, ParametersAreTheFieldsOfTheRequestRecords) {
  // The routes whose required marks the document has always had: only the names and types
  // must match the record.
  const std::set<std::string> kept = {
      "/admin/sendMsg",       "/admin/cancelop", "/admin/closureClub",   "/admin/createClub",
      "/admin/dissolveClub",  "/admin/opCard",   "/admin/opClosureGame", "/admin/propx",
      "/admin/replaceManage", "/admin/userInfo"};
  using namespace admins;  // NOLINT: the request records
  // Several paths share one record, so a field added to ClosureClubReq, for example, must be
  // documented under both /admin/closureClub and /admin/closureClubV2.
  const std::map<std::string, std::map<std::string, std::pair<bool, bool>>> records = {
      {"/admin/closureClub", Fields<ClosureClubReq>()},
      {"/admin/closureClubV2", Fields<ClosureClubReq>()},
      {"/admin/opClosureGame", Fields<OpClosureGameReq>()},
      {"/admin/opClosureGameV2", Fields<OpClosureGameReq>()},
      {"/admin/replaceManage", Fields<ReplaceManageReq>()},
      {"/admin/setRegion", Fields<ReRegionReq>()},
      {"/admin/setCate", Fields<SetCateReq>()},
      {"/admin/createClub", Fields<CreateReq>()},
      {"/admin/dissolveClub", Fields<DissolveReq>()},
      {"/admin/dissolveClubV2", Fields<DissolveReq>()},
      {"/admin/settleDissolve", Fields<SettleDissolveReq>()},
      {"/admin/cancelop", Fields<CancelopReq>()},
      {"/admin/cancelopV2", Fields<CancelopReq>()},
      {"/admin/opCard", Fields<OpCardReq>()},
      {"/admin/opCardV2", Fields<OpCardReq>()},
      {"/admin/propx", Fields<PropxReq>()},
      {"/admin/userInfo", Fields<UserInfoReq>()},
      {"/admin/userInfo2", Fields<UserInfo2Req>()},
      {"/admin/sendMsg", Fields<SendMsgReq>()},
      {"/admin/alitest", {}},  // binds nothing
  };
  const Json doc = Doc();
  // Equal counts, together with the check below that each path here is in the document, show that
  // the two sets of paths are the same.
  EXPECT_EQ(records.size(), doc["paths"].size());  // every documented route is checked
  for (const auto& [path, fields] : records) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(doc["paths"].contains(path));
    std::map<std::string, std::pair<bool, bool>> documented;
    // A route that documents no parameters gives an empty list here, and so compares as an empty
    // map.
    for (const Json& p : doc["paths"][path]["post"].value("parameters", Json::array())) {
      if (p["in"] == "header") continue;
      // Keyed by name, so the order of the parameters does not matter in this test. As in Fields,
      // any type but "string" counts as a number.
      documented[p["name"]] = {p["required"], p["schema"]["type"] == "string"};
    }
    if (kept.count(path)) {
      for (auto& [name, marks] : documented) {
        // Copies the record's required mark over the documented one, so that half always agrees:
        // documented {true, false} against a record's {false, false} passes, while {true, true}
        // still fails on the type. A name the record lacks keeps its mark and fails below as an
        // extra key.
        marks.first = fields.count(name) ? fields.at(name).first : marks.first;
      }
    }
    EXPECT_EQ(documented, fields);
  }
}

TEST(DocsTest, TheRoutesThatChangeSomethingTakeAnIdempotencyKey) {
  // The look-ups, the log-service test and the settlement (settling twice is harmless) take none.
  const std::set<std::string> lookups = {"/admin/userInfo", "/admin/userInfo2", "/admin/alitest",
                                         "/admin/settleDissolve"};
  const Json doc = Doc();
  int keyed = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    SCOPED_TRACE(path);
    std::vector<Json> headers;
    for (const Json& p : item["post"].value("parameters", Json::array())) {
      if (p["in"] == "header") headers.push_back(p);
    }
    // A route that is not in this set must take the key, so a new look-up has to be added here.
    if (lookups.count(path)) {
      EXPECT_TRUE(headers.empty());
      continue;
    }
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0]["name"], "Idempotency-Key");
    // A header parameter has its type directly, while a body parameter keeps it under "schema", as
    // read in the test above.
    EXPECT_EQ(headers[0]["type"], "string");
    EXPECT_EQ(headers[0]["required"], false);
    ++keyed;
  }
  // The 20 routes of the record table less the 4 exempt ones. Adding a keyed route changes this
  // number.
  EXPECT_EQ(keyed, 16);
}

TEST(DocsTest, AnswerDefinitionsAreTheAnswerRecords) {
  // Copied into a value, since the parsed document is a temporary that ends with this statement.
  const Json defs = Doc()["definitions"];
  auto properties = [&](const std::string& name) {
    std::map<std::string, Json> out;
    EXPECT_TRUE(defs.contains(name)) << name;
    // The failure is already recorded; returning the empty map avoids reading an absent key of the
    // const defs.
    if (!defs.contains(name)) return out;
    EXPECT_EQ(defs[name]["type"], "object") << name;
    // Keeps the whole schema of each property, so an extra attribute beside "type" also makes the
    // comparison fail.
    for (const auto& [k, v] : defs[name]["properties"].items()) out[k] = v;
    return out;
  };
  const Json kInt{{"type", "integer"}}, kText{{"type", "string"}};
  const std::map<std::string, Json> plain{{"status", kInt}, {"msg", kText}};
  for (const char* name : {"admins.CancelopRsp", "admins.ClosureClubRsp", "admins.DissolveRsp",
                           "admins.OpCardRsp", "admins.OpClosureGameRsp", "admins.PropxRsp",
                           "admins.ReplaceManageRsp", "admins.ReRegionRsp", "admins.SetCateRsp"}) {
    EXPECT_EQ(properties(name), plain) << name;
  }
  // Takes the map by value, which leaves plain unchanged for the next call and lets calls nest, as
  // for admins.IsGameUserRsp.
  auto with = [&](std::map<std::string, Json> m, const std::string& key, Json v) {
    m[key] = std::move(v);
    return m;
  };
  EXPECT_EQ(properties("admins.CreateRsp"),
            with(plain, "data", Json{{"$ref", "#/definitions/admins.CreateData"}}));
  EXPECT_EQ(properties("admins.CreateData"), (std::map<std::string, Json>{{"clubid", kInt}}));
  EXPECT_EQ(properties("admins.SendMsgRsp"),
            with(plain, "data", Json{{"$ref", "#/definitions/admins.MsgData"}}));
  EXPECT_EQ(properties("admins.MsgData"), (std::map<std::string, Json>{{"code", kText}}));
  EXPECT_EQ(properties("admins.UserInfoRsp"),
            with(plain, "data", Json{{"$ref", "#/definitions/admins.UserData"}}));
  EXPECT_EQ(properties("admins.UserData"), (std::map<std::string, Json>{{"appid", kInt},
                                                                        {"avatar", kText},
                                                                        {"chanelid", kInt},
                                                                        {"city", kInt},
                                                                        {"devicecode", kText},
                                                                        {"nickname", kText}}));
  // The schema of data must be exactly {}, with neither a type nor a reference.
  EXPECT_EQ(properties("admins.IsGameUserRsp"),
            with(with(plain, "is_exist", Json{{"type", "boolean"}}), "data", Json::object()));
  // Nine plain answers in the loop and seven definitions checked singly make 16.
  EXPECT_EQ(defs.size(), 16u);  // those of the routes, and no other
}

// Reads in binary mode so that images and line ends compare byte for byte. A file that cannot be
// opened gives an empty string, which then differs from any body that was served.
std::string ReadSourceFile(const std::string& name) {
  std::ifstream in(std::string(SWAGGER_UI_DIR) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DocsTest, BrowserServesTheDocumentTheStartPageAndItsFiles) {
  docs::Browser browser;
  // Port 0 lets the system pick a free one, which Port() then reports, so the test does not depend
  // on the fixed port. A true result from Start means it failed.
  ASSERT_FALSE(browser.Start(0));
  testsupport::Client client(browser.Port());
  auto get = [&](const std::string& target, const std::string& method = "GET") {
    auto r = client.Do(method, target);
    EXPECT_TRUE(r.has_value()) << target;
    // A failed request is recorded and gives an empty Response, so the remaining targets are still
    // tried.
    return r.value_or(testsupport::Response{});
  };

  const std::string doc = docs::ReadDoc();
  // What counts is that the path lies under /swagger/ and ends in doc.json: mydoc.json is answered
  // too, while /doc.json is among the 404s below.
  for (const char* target : {"/swagger/doc.json", "/swagger/swagger/doc.json",
                             "/swagger/a/b/doc.json", "/swagger/mydoc.json"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << target;
    EXPECT_EQ(r.body, doc) << target;
  }

  auto index = get("/swagger/index.html");
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, ReadSourceFile("index.html"));
  auto init = get("/swagger/swagger-initializer.js");
  EXPECT_EQ(init.status, 200u);
  // Relative to /swagger/index.html this address resolves to /swagger/swagger/doc.json, which is
  // why the doubled path above must answer with the document.
  EXPECT_THAT(init.body, HasSubstr("url: \"./swagger/doc.json\""));
  // Null keeps the page from sending the document's address to an outside validator.
  EXPECT_THAT(init.body, HasSubstr("validatorUrl: null"));
  for (const char* name : {"swagger-ui-bundle.js", "swagger-ui.css", "favicon-32x32.png"}) {
    auto r = get(std::string("/swagger/") + name);
    EXPECT_EQ(r.status, 200u) << name;
    EXPECT_EQ(r.body, ReadSourceFile(name)) << name;
  }
  EXPECT_EQ(get("/swagger/swagger-ui.css").Header("Content-Type"), "text/css; charset=utf-8");

  // Only the form with the final slash redirects; "/swagger" is among the 404s below.
  auto root = get("/swagger/");
  EXPECT_EQ(root.status, 301u);
  EXPECT_EQ(root.Header("Location"), "/swagger/index.html");

  // Anything else: the router's 404.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/swagger/nothing.js"},
                                                        {"GET", "/swagger"},
                                                        {"GET", "/doc.json"},
                                                        {"GET", "/v1/admin/setCate"},
                                                        {"POST", "/swagger/doc.json"},
                                                        {"POST", "/swagger/index.html"}}) {
    auto r = get(target, method);
    // A known path asked with POST is also a 404 here, not a 405.
    EXPECT_EQ(r.status, 404u) << method << " " << target;
    EXPECT_EQ(r.body, "404 page not found") << method << " " << target;
  }
}

}  // namespace
