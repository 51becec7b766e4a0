// The service executable's first start-up steps: it loads its configuration from
// sim/config-server and refuses to start without the sections it needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/config_server.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// status holds the raw wait status, to be taken apart with the sys/wait.h macros; -1 stands until
// Wait has returned.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the service to its end and collects its output through files in sim's scratch directory,
// which are read after Wait, once the process has finished writing. It suits runs in which the
// service ends by itself.
Outcome RunService(const testsupport::ConfigServer& sim) {
  const auto dir = sim.Scratch();
  testsupport::Child service(
      {.argv = {CLUB_ADMIN_BIN},
       .env = std::vector<std::string>{"agollo_appid=club-admin", "agollo_ip=" + sim.Addr(),
                                       "agollo_namespaces=club.yaml", "agollo_onenamespacemode=1",
                                       "agollo_tagname=yaml", "PATH=/usr/bin:/bin"},
       .stdout_file = dir / "stdout",
       .stderr_file = dir / "stderr"});
  Outcome r;
  r.status = service.Wait();
  r.out = testsupport::ReadFile(dir / "stdout");
  r.err = testsupport::ReadFile(dir / "stderr");
  return r;
}

TEST(StartupTest, MissingSectionsEndStartUpNamingThem) {
  testsupport::ConfigServer sim;
  sim.Write("club-admin", "default", "club.yaml",
            "port: 1\nlog: {level: 2}\nredis: {addr: 127.0.0.1:1}\nkafka: {brokers: []}\n");
  const Outcome r = RunService(sim);
  // WEXITSTATUS is meaningful only after a normal exit, so death by a signal stops the test here.
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_NE(WEXITSTATUS(r.status), 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("Version: 0.0.1\nBuildTime: Fri Dec 31 10:47:06 CST "
                                           "2021\n\n====load config start"));
  // MatchesRegex must match the whole text, so stderr holds this single line. kafka counts as
  // present although its broker list is empty.
  EXPECT_THAT(r.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} server "
                                  "start failed: the configuration has no section mysql, "
                                  "propServer, brand, alilog, vesk\n"));
}

}  // namespace
