// Interoperability: our client against an Hprose implementation we did not write, the npm
// package hprose 2.0.51 run as a full-duplex TCP server (tests/vesk/node/server.js; scripts/setup
// installs it with npm ci).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "clients/vesk/vesk.h"
#include "support/child.h"

namespace {

using hprose::Value;

constexpr const char* kKey = "interop-key";

// Runs node server.js with a pipe on standard input (closing it ends the server).
class NodePeer {
 public:
  // Problems are not thrown but kept in error_, with port_ left at 0; SetUp checks the text before
  // it uses the port.
  NodePeer() {
    const std::string dir = VESK_NODE_DIR;
    if (!std::filesystem::exists(dir + "/node_modules/hprose")) {
      error_ = "the npm hprose package is missing: run scripts/setup (npm ci in " + dir + ")";
      return;
    }
    ::setenv("VESK_AUTHKEY", kKey, 1);
    ::setenv("VESK_APPID", "10001", 1);
    // The environment has to be set before this point, because a process receives it when it
    // starts.
    node_ = std::make_unique<testsupport::Child>(
        testsupport::ChildOptions{.argv = {"node", "server.js"}, .dir = dir, .stdin_pipe = true});
    if (!node_->ok()) {
      error_ = node_->error();
      return;
    }
    // One line: {"event":"listening","port":N}.
    const std::string line = node_->ReadLine(std::chrono::seconds(20));
    // The text searched for is 7 characters long, so p + 7 is the first digit, and stoi stops at
    // the closing brace. An empty or different line counts as a failed start.
    const auto p = line.find("\"port\":");
    if (p == std::string::npos) {
      error_ = "node server did not start: " + line;
      return;
    }
    port_ = std::stoi(line.substr(p + 7));
  }
  ~NodePeer() {
    // There is no child when the package was missing.
    if (node_) {
      node_->CloseStdin();  // ends the server
      (void)node_->Wait(std::chrono::seconds(10));
    }
  }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  std::unique_ptr<testsupport::Child> node_;
  int port_ = 0;
  std::string error_;
};

class Interop : public ::testing::Test {
 protected:
  // One node process serves the whole suite, while each test opens its own instance to it in
  // SetUp.
  static void SetUpTestSuite() { peer_ = new NodePeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    // Fatal, so that a peer that failed to start is reported with its own error and not as a
    // refused connection to port 0.
    ASSERT_EQ(peer_->error(), "");
    vesk::Option o;
    o.IP = "127.0.0.1";
    o.Port = peer_->port();
    o.AppID = "10001";
    o.AuthKey = kKey;
    auto r = vesk::NewInstance(o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    vk_ = r.value();
  }
  static NodePeer* peer_;
  std::shared_ptr<vesk::Instance> vk_;
};
NodePeer* Interop::peer_ = nullptr;

TEST_F(Interop, LuaCMDWithAMapArgumentGivesTwoResults) {
  auto client = vk_->NewClient();
  // The peer answers with a code and a text; the client turns them into the text and whether the
  // code was zero.
  EXPECT_EQ(client->LuaCMD({{"id", "0"}, {"servertype", "8"}, {"cmd", "family -disband 12"}}),
            std::make_pair(std::string("已执行: family -disband 12"), true));
  EXPECT_EQ(client->LuaCMD({{"id", "0"}, {"servertype", "8"}, {"cmd", "refuse"}}),
            std::make_pair(std::string("拒绝"), false));
}

TEST_F(Interop, UserInfoNoLoginDataAndSmsCaptcha) {
  auto client = vk_->NewClient();
  const vesk::User u = client->UserInfoNoLoginData(1001);
  EXPECT_EQ(u.ID, 1001u);
  EXPECT_EQ(u.NickName, "小明");
  EXPECT_EQ(u.AppID, 3u);
  EXPECT_EQ(u.ChannelID, 7u);
  EXPECT_EQ(u.City, 4401);
  EXPECT_EQ(u.LoginData, nullptr);
  EXPECT_EQ(client->UserInfoNoLoginData(5).ID, 0u);

  EXPECT_TRUE(client->SmsCaptcha("13900000000", "8888"));
  EXPECT_FALSE(client->SmsCaptcha("13800000000", "8888"));
  EXPECT_EQ(client->Msg, "too often");
}

TEST_F(Interop, ProcedureResultsAsObjectsAndAsMaps) {
  auto client = vk_->NewClient();
  const Value objects = client->Procedure("objects", {});
  ASSERT_TRUE(objects.is(hprose::Kind::kList)) << objects.DebugString();
  // Fatal, because element 1 is read next. The second element is the telling one: Hprose writes a
  // class definition ahead of its first object only, and later objects refer back to it.
  ASSERT_EQ(objects.size(), 2u);
  ASSERT_TRUE(objects.AsList()[1].is(hprose::Kind::kObject)) << objects.DebugString();
  EXPECT_EQ(objects.AsList()[1].AsObject().class_name, "ClubMember");
  EXPECT_EQ(*objects.AsList()[1].Find("name"), Value("张三"));

  const Value maps = client->Procedure("maps", {});
  ASSERT_EQ(maps.size(), 2u);
  ASSERT_TRUE(maps.AsList()[1].is(hprose::Kind::kMap)) << maps.DebugString();
  // Compared as a converted integer, so the check does not depend on which numeric form the peer
  // chose.
  EXPECT_EQ(maps.AsList()[1].Find("id")->ToInt64(), 2);  // keys sent as references
  EXPECT_EQ(*maps.AsList()[1].Find("name"), Value("张三"));

  // The argument goes through our encoder and the peer's decoder and back again, so both
  // directions are tested.
  const Value arg(hprose::Map{{Value("idcard"), Value("440101")}, {Value("n"), Value(12)}});
  const Value echoed = client->Procedure("echo", {arg, Value("x")});
  ASSERT_EQ(echoed.size(), 2u) << echoed.DebugString();
  EXPECT_EQ(*echoed.AsList()[0].Find("idcard"), Value("440101"));
  EXPECT_EQ(echoed.AsList()[0].Find("n")->ToInt64(), 12);
}

TEST_F(Interop, ErrorRepliesFailTheCall) {
  try {
    vk_->NewClient()->Procedure("fail", {});
    ADD_FAILURE() << "no failure";
  } catch (const vesk::CallFailure& e) {
    // The error text of the peer reaches the caller without any addition.
    EXPECT_EQ(std::string(e.what()), "club not found!");
  }

  vesk::Option o = vk_->GetOption();
  o.AuthKey = "wrong-key";
  auto wrong = vesk::NewInstance(o);
  // Connecting succeeds with a wrong key, because the signature goes with each request; only the
  // first call is refused.
  ASSERT_TRUE(wrong.has_value());
  auto r = wrong.value()->API().Call("LuaCMD", {Value(hprose::Map{})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid signature");
}

}  // namespace
