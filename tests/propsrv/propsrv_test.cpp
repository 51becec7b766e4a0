// propsrv::Conn and propsrv::OpDataXX over the process-wide client, against the simulator.
// (CTest runs each test in a process of its own, so each starts without a client.)
#include "clients/propsrv/propsrv.h"

#include <gtest/gtest.h>

#include <mutex>

#include "clients/prop/client.h"
#include "sim/prop/prop_sim.h"
#include "tap.h"

namespace {

constexpr auto kWait = std::chrono::seconds(20);
const std::vector<std::string> kRecharge{"recharge"};

class PropsrvTest : public ::testing::Test {
 protected:
  // The client is process-wide and would outlive the fixture. TearDown runs before sim_ is
  // destroyed, so the client is shut down while its peer still exists.
  void TearDown() override { prop::ShutdownClient(); }
  // Not started by the fixture, because some tests need the server absent or stopped when they
  // act.
  propsim::PropSim sim_;
};

TEST_F(PropsrvTest, ConnPrintsSuccess) {
  ASSERT_FALSE(sim_.Start());
  // The tap has to be open before Conn runs, or the line would be missed. The exact comparison
  // also proves that nothing else went to standard output.
  testutil::StreamTap out(1);
  propsrv::Conn("127.0.0.1", sim_.Port(), 3);
  EXPECT_EQ(out.Text(), "\n[PropSrv] conn... success!!! \n");
  ASSERT_NE(prop::DefaultClient(), nullptr);
  EXPECT_EQ(prop::DefaultClient()->config().RequestTimeout, 3);
  EXPECT_EQ(prop::DefaultClient()->config().Addr, sim_.Addr());
}

// 4000 is sent only when the user has both a hall and a token; only the flag's lowest bit
// leaves.
TEST_F(PropsrvTest, SessionRequestOnlyWithHallAndToken) {
  ASSERT_FALSE(sim_.Start());
  propsrv::Conn("127.0.0.1", sim_.Port(), 0);
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    pb::User user;
    int64_t flag;
    uint16_t want_id;
  };
  // A negative hall id counts as no hall, just like 0. The last case sends flag 3 and expects 1 to
  // arrive.
  const Case cases[] = {
      {{.ID = 1, .HallID = 0, .Token = token}, 0, 4001},
      {{.ID = 2, .HallID = 3, .Token = ""}, 0, 4001},
      {{.ID = 3, .HallID = -1, .Token = token}, 0, 4001},
      {{.ID = 4, .HallID = 3, .Token = token}, 0, 4000},
      {{.ID = 5}, 3, 4001},
  };
  // The calls run one after another, so request i in the simulator's list belongs to case i.
  for (const auto& c : cases) {
    EXPECT_TRUE(propsrv::OpDataXX(c.user, "promoter", {{258, 1}}, kRecharge, c.flag));
  }
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].MessageID, cases[i].want_id);
    EXPECT_EQ(reqs[i].UserID, cases[i].user.ID);
    EXPECT_EQ(reqs[i].Flag, cases[i].flag & 1);
    EXPECT_EQ(reqs[i].Ext[0], "recharge");
  }
  EXPECT_EQ(reqs[3].HallID, 3u);
  EXPECT_EQ(reqs[3].Session, prop::StringToUUID(token));
  // 377 bytes for a request with one entry, plus 4 for the hall id and 16 for the session.
  EXPECT_EQ(reqs[3].BodySize, 397u);
}

// The three outcomes a caller that journals its request tells apart, with the id it chose; an
// answer that comes after the caller gave up reaches the late-answer sink.
TEST_F(PropsrvTest, OpDataWithIDTellsRefusedFromUnknown) {
  static std::mutex mu;
  static std::vector<std::pair<std::string, int8_t>> late;
  propsrv::SetLateAnswerSink([](std::string_view id, bool, int8_t code) {
    std::lock_guard lk(mu);
    late.emplace_back(std::string(id), code);
  });
  ASSERT_FALSE(sim_.Start());
  propsrv::Conn("127.0.0.1", sim_.Port(), 1);
  sim_.SetCode(1002, 9);
  const struct {
    uint32_t user;
    std::chrono::milliseconds delay;
    propsrv::Outcome want;
  } cases[] = {
      {1001, std::chrono::milliseconds(0), propsrv::Outcome::kSucceeded},
      {1002, std::chrono::milliseconds(0), propsrv::Outcome::kRefused},
      {1003, std::chrono::milliseconds(1500), propsrv::Outcome::kUnknown},  // past the 1 s
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    sim_.SetDelay(c.delay);
    ids.push_back(propsrv::NewRequestID());
    EXPECT_EQ(propsrv::OpDataWithID(ids.back(), {.ID = c.user}, "club", {{258, 5}}, {}, 0), c.want);
    EXPECT_EQ(sim_.Requests().back().RequestID, ids.back());
  }
  ASSERT_TRUE(sim_.WaitFor(
      [] {
        std::lock_guard lk(mu);
        return !late.empty();
      },
      kWait));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(late, (std::vector<std::pair<std::string, int8_t>>{{ids[2], 0}}));
  }
  // Nothing leaves while the connection is down: refused, not unknown.
  sim_.SetDelay(std::chrono::milliseconds(0));
  sim_.Stop();
  ASSERT_TRUE(sim_.WaitFor([] { return prop::DefaultClient()->IsClosed(); }, kWait));
  EXPECT_EQ(propsrv::OpDataWithID(propsrv::NewRequestID(), {.ID = 1001}, "club", {{258, 5}}, {}, 0),
            propsrv::Outcome::kRefused);
  propsrv::SetLateAnswerSink(nullptr);
}

TEST_F(PropsrvTest, FailureCodesAreLogged) {
  ASSERT_FALSE(sim_.Start());
  propsrv::Conn("127.0.0.1", sim_.Port(), 0);
  // Result codes are set per user id, so one connection can give three different outcomes.
  sim_.SetCode(1001, 7);
  sim_.SetCode(1002, 9);
  sim_.SetCode(1003, 8);
  testutil::StreamTap out(1);
  EXPECT_TRUE(propsrv::OpDataXX({.ID = 1001}, "club", {{258, 5}}, {}, 0));
  EXPECT_FALSE(propsrv::OpDataXX({.ID = 1002}, "promoter", {{2, 1}, {258, 5}}, kRecharge, 0));
  EXPECT_FALSE(propsrv::OpDataXX({.ID = 1003, .HallID = 0}, "club", {{258, -4}},
                                 std::vector<std::string>{"dissolve", "x"}, 0));
  const std::string text = out.Text();
  // Code 9 has no error text, so err prints as <nil> and only the code tells what happened; code 8
  // below prints both. The match is on the exact text, including its spelling and the double space
  // after the user id.
  EXPECT_NE(text.find("propClient OpDataXX fali: optype:promoter userID:1002  hallID:0 "
                      "awards:map[2:1 258:5] ext:[recharge] err:<nil> code:9"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("propClient OpDataXX fali: optype:club userID:1003  hallID:0 "
                      "awards:map[258:-4] ext:[dissolve x] err:operated timeout code:8"),
            std::string::npos)
      << text;
  // Code 7 is a success and must leave no failure line.
  EXPECT_EQ(text.find("userID:1001"), std::string::npos);
}

TEST_F(PropsrvTest, OpDataXXWithoutClientIsCaught) {
  testutil::StreamTap out(1);
  // Conn was never called, so there is no client to use. The failure is caught inside OpDataXX and
  // comes back as false instead of reaching the caller.
  EXPECT_FALSE(propsrv::OpDataXX({.ID = 1}, "club", {{258, 5}}, {}, 0));
  EXPECT_TRUE(out.Contains("prop OpDataXX panic:")) << out.Text();
}

// A prop server that is down at start-up: the failure is logged, calls fail, and once the
// server comes up the client connects in the background and calls succeed.
TEST_F(PropsrvTest, UnreachableAtStartThenComesUp) {
  // Starting and then stopping the simulator yields a port with no listener, which the later
  // simulator can take over.
  ASSERT_FALSE(sim_.Start());
  const uint16_t port = sim_.Port();
  sim_.Stop();

  testutil::StreamTap out(1);
  propsrv::Conn("127.0.0.1", port, 0);
  EXPECT_TRUE(out.Contains(
      "prop InitClient err:failed to dial addr: 127.0.0.1:" + std::to_string(port) + ": "))
      << out.Text();
  EXPECT_FALSE(out.Contains("success"));
  // The failed Conn still leaves a client in place, so this call reports a closed client and not
  // the panic line seen when there is none.
  EXPECT_FALSE(propsrv::OpDataXX({.ID = 1001}, "club", {{258, 5}}, {}, 0));
  EXPECT_TRUE(out.Contains("err:client has closed code:-1")) << out.Text();

  propsim::PropSim later;
  ASSERT_FALSE(later.Start(port));
  // A call made while the client is down fails at once, so the test must wait for the connection
  // first.
  ASSERT_TRUE(prop::DefaultClient()->WaitConnected(kWait));
  EXPECT_TRUE(propsrv::OpDataXX({.ID = 1001}, "club", {{258, 5}}, {}, 0));
  // The balance is 5 and not 10, which shows that the call that failed earlier was not kept and
  // sent after the reconnection.
  EXPECT_EQ(later.Balance(1001, 258), 5);
}

}  // namespace
