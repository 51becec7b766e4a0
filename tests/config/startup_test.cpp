// The service executable's first start-up steps: it loads its configuration from
// sim/config-server and refuses to start without the sections it needs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../agollo/sim_server.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome RunService(const testsim::ConfigServer& sim) {
  const auto dir = sim.Scratch();
  const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
  std::vector<std::string> env = {"agollo_appid=club-admin",     "agollo_ip=" + sim.Addr(),
                                  "agollo_namespaces=club.yaml", "agollo_onenamespacemode=1",
                                  "agollo_tagname=yaml",         "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(CLUB_ADMIN_BIN), nullptr};
  pid_t pid = -1;
  Outcome r;
  if (posix_spawn(&pid, CLUB_ADMIN_BIN, &fa, nullptr, argv, envp.data()) == 0) {
    waitpid(pid, &r.status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  auto slurp = [](const std::string& name) {
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

TEST(StartupTest, MissingSectionsEndStartUpNamingThem) {
  testsim::ConfigServer sim;
  sim.Write("club-admin", "default", "club.yaml",
            "port: 1\nlog: {level: 2}\nredis: {addr: 127.0.0.1:1}\nkafka: {brokers: []}\n");
  const Outcome r = RunService(sim);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_NE(WEXITSTATUS(r.status), 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("Version: 0.0.1\nBuildTime: Fri Dec 31 10:47:06 CST "
                                           "2021\n\n====load config start"));
  EXPECT_THAT(r.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} server "
                                  "start failed: the configuration has no section mysql, "
                                  "propServer, brand, alilog, vesk\n"));
}

}  // namespace
