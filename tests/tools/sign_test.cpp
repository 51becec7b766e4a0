// The operator's signing tool: what it writes is accepted by the service's own signature check,
// its key never shows, and --send gets a signed request through a running admin API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "form/form.h"
#include "support/admin_server.h"
#include "support/child.h"
#include "tools/md5.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "tool-key-1b2c3d";

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun Sign(std::vector<std::string> args, const std::string& env_key = "") {
  args.insert(args.begin(), CLUB_SIGN_BIN);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (!env_key.empty()) env.push_back("CLUB_SIGN_KEY=" + env_key);
  testsupport::Child tool({.argv = args, .env = env});
  ToolRun r;
  for (std::string line; !(line = tool.ReadLine()).empty();) r.out += line + "\n";
  r.status = tool.Wait();
  return r;
}

TEST(SignTool, BodyPassesTheServiceCheckAndNeverShowsTheKey) {
  for (const bool from_env : {true, false}) {
    const ToolRun r = from_env ? Sign({"ban_msg=违规 封停*", "clubid=88", "x=a&b=c"}, kKey)
                               : Sign({"--key", kKey, "clubid=88", "ban_msg=违规 封停*"});
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr(kKey)));
    std::string body = r.out.substr(0, r.out.find('\n'));
    form::Values v;
    ASSERT_FALSE(form::ParseQuery(body, v)) << body;
    EXPECT_EQ(v.Find("ban_msg").value_or(""), "违规 封停*");
    EXPECT_EQ(tools::VerifyBodyForm(v, kKey), std::make_pair(true, std::string_view())) << body;
    EXPECT_FALSE(tools::VerifyBodyForm(v, "another-key").first);
  }
}

TEST(SignTool, RefusesWithoutAKeyOrWithABadField) {
  for (const auto& args :
       {std::vector<std::string>{"clubid=1"}, std::vector<std::string>{"--key", kKey, "clubid"}}) {
    const ToolRun r = Sign(args);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
  }
}

TEST(SignTool, SendPostsASignedRequest) {
  testsupport::AdminServer server("sign_test");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/admin/setCate";
  // Signed with the service's key: the handler answers (no such club).
  ToolRun r = Sign({"--send", url, "clubid=987654321"}, testsupport::AdminServer::kKey);
  EXPECT_THAT(r.out, HasSubstr(R"({"status":99,"msg":"操作失败"})"));
  // Signed with another key: the signature check refuses it.
  r = Sign({"--send", url, "clubid=987654321"}, "wrong-key");
  EXPECT_THAT(r.out, HasSubstr("401"));
}

}  // namespace
