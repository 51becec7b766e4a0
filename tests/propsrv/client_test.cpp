// The prop server client against the simulator on 127.0.0.1: calls, codes, time-outs, drops,
// reconnection and bad frames.
#include "clients/prop/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "clients/prop/framing.h"
#include "sim/prop/prop_sim.h"
#include "tap.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kWait = seconds(20);  // bound on every wait for the peer

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim_.Start()) << "simulator did not start"; }

  std::shared_ptr<prop::Client> Connect(prop::Config config = {}) {
    config.Addr = sim_.Addr();
    auto [c, err] = prop::Client::New(config);
    EXPECT_FALSE(err) << err.Text();
    // The simulator has taken the connection, so what it sends reaches this client.
    EXPECT_TRUE(sim_.WaitFor([&] { return sim_.Connections() == 1; }, kWait));
    return c;
  }

  static const std::map<int32_t, int64_t>& OneProp() {
    static const std::map<int32_t, int64_t> props{{258, 5}};
    return props;
  }

  propsim::PropSim sim_;
};

TEST_F(ClientTest, DefaultsAreWrittenBack) {
  auto c = Connect();
  const prop::Config& cfg = c->config();
  EXPECT_EQ(cfg.RequestTimeout, 7);
  EXPECT_EQ(cfg.Heartbeat, 10);
  EXPECT_EQ(cfg.RetryConnInterval, 5);
  EXPECT_EQ(cfg.MaxConcurrentRequests, 2048);
  EXPECT_EQ(cfg.TcpReadBufSize, 0);  // replaced by 8 MiB only when the socket is set up
  EXPECT_EQ(cfg.TcpWriteBufSize, 0);
  // Connected: the age of the heartbeat answers counts from the connection.
  EXPECT_NE(c->LastHeartbeatAnswer(), std::chrono::steady_clock::time_point{});
}

TEST_F(ClientTest, ActionAndActionWithSessionRoundTrip) {
  auto c = Connect();
  const std::vector<std::string> ext{"dissolve"};
  prop::Result r = c->Action("club", 1001, OneProp(), 0, ext);
  ASSERT_TRUE(r.IsOK()) << int(r.Code) << " " << r.Err.Text();
  EXPECT_EQ(r.Data.at(258), 5);  // the simulator answers the balance after the change

  const std::string token = "00112233445566778899aabbccddeeff";
  r = c->ActionWithSession("promoter", 1001, 3, token, {{258, 2}, {1, -1}}, 0, {});
  ASSERT_TRUE(r.IsOK());
  EXPECT_EQ(r.Data.at(258), 7);
  EXPECT_EQ(r.Data.at(1), -1);

  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].MessageID, 4001);
  EXPECT_EQ(reqs[0].UserID, 1001u);
  EXPECT_EQ(reqs[0].Optype, "club");
  EXPECT_EQ(reqs[0].Ext, (std::vector<std::string>{"dissolve", "", ""}));
  EXPECT_EQ(reqs[0].BodySize, 377u);
  EXPECT_EQ(reqs[1].MessageID, 4000);
  EXPECT_EQ(reqs[1].HallID, 3u);
  EXPECT_EQ(reqs[1].Session, prop::StringToUUID(token));
  EXPECT_EQ(reqs[1].Entries, (std::vector<std::pair<int32_t, int64_t>>{{1, -1}, {258, 2}}));
  EXPECT_NE(reqs[0].RequestID, reqs[1].RequestID);
}

TEST_F(ClientTest, ResultCodes) {
  struct Case {
    int8_t code;
    bool ok;
    core::Error err;
  };
  const Case cases[] = {
      {0, true, {}},
      {7, true, {}},
      {1, false, prop::ErrNeedTryAgain},
      {8, false, prop::ErrOperatedTimeout},
      {9, false, {}},
      {-3, false, {}},
  };
  auto c = Connect();
  uint32_t user = 2000;
  for (const auto& tc : cases) {
    sim_.SetCode(++user, tc.code);
    prop::Result r = c->Action("promoter", user, OneProp(), 0, {});
    EXPECT_EQ(r.Code, tc.code);
    EXPECT_EQ(r.IsOK(), tc.ok) << int(tc.code);
    EXPECT_EQ(r.Err, tc.err) << int(tc.code) << " " << r.Err.Text();
  }
}

TEST_F(ClientTest, MoreThanTenPropsFailsWithoutSending) {
  auto c = Connect();
  std::map<int32_t, int64_t> props;
  for (int i = 1; i <= 11; ++i) props[i] = i;
  prop::Result r = c->Action("promoter", 1, props, 0, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_TRUE(r.Err);
  EXPECT_TRUE(c->Action("promoter", 1, OneProp(), 0, {}).IsOK());
  EXPECT_EQ(sim_.Requests().size(), 1u);
}

// The caller gives up after its time-out, knowing its request was sent; the answer that comes
// later goes to the late-answer handler with the caller's own request id, never to the next
// caller.
TEST_F(ClientTest, LateAnswerGoesToTheLateHandler) {
  auto c = Connect({.RequestTimeout = 1});
  std::promise<std::pair<prop::RequestID, prop::Result>> late;
  c->SetLateAnswerHandler([&late](const prop::RequestID& id, const prop::Result& r) {
    late.set_value({id, r});
  });
  sim_.SetDelay(milliseconds(1500));
  const prop::UUID id = prop::GenerateUUID();
  prop::Result r = c->ActionWithID(id, "club", 1, OneProp(), 0, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Err, prop::ErrRequestTimeout);
  EXPECT_EQ(r.Err.Text(), "request timeout");
  EXPECT_TRUE(r.Sent);

  auto answer = late.get_future();
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  auto [late_id, late_result] = answer.get();
  EXPECT_EQ(std::string(late_id.data(), late_id.size()), id.Str());
  EXPECT_TRUE(late_result.IsOK());
  EXPECT_EQ(late_result.Data.at(258), 5);
  ASSERT_EQ(sim_.Requests().size(), 1u);
  EXPECT_EQ(sim_.Requests()[0].RequestID, id.Str());
  c->SetLateAnswerHandler(nullptr);

  sim_.SetDelay(milliseconds(0));
  r = c->Action("promoter", 2, {{9, 4}}, 0, {});
  ASSERT_TRUE(r.IsOK()) << r.Err.Text();
  EXPECT_EQ(r.Data.size(), 1u);
  EXPECT_EQ(r.Data.at(9), 4);
  EXPECT_FALSE(c->IsClosed());
}

// A drop fails every waiting call at once with the closed result; calls while down fail
// without sending; once the server is back the client reconnects and calls succeed.
TEST_F(ClientTest, DropFailsWaitingCallsThenReconnects) {
  auto c = Connect({.RequestTimeout = 60, .RetryConnInterval = 1});
  sim_.SetSilent(true);
  std::vector<std::future<prop::Result>> calls;
  for (uint32_t u = 1; u <= 3; ++u) {
    calls.push_back(std::async(std::launch::async,
                               [&, u] { return c->Action("promoter", u, OneProp(), 0, {}); }));
  }
  ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Requests().size() == 3; }, kWait));
  const uint16_t port = sim_.Port();
  sim_.Stop();  // drops the connection and refuses new ones
  for (auto& f : calls) {
    prop::Result r = f.get();
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Err, prop::ErrClientClosed);
    EXPECT_EQ(r.Err.Text(), "client has closed");
    EXPECT_TRUE(r.Sent);  // the server had them: their effect is unknown
  }
  ASSERT_TRUE(c->IsClosed());
  EXPECT_EQ(c->LastHeartbeatAnswer(), std::chrono::steady_clock::time_point{});
  prop::Result down = c->Action("promoter", 4, OneProp(), 0, {});
  EXPECT_EQ(down.Err, prop::ErrClientClosed);
  EXPECT_FALSE(down.Sent);
  EXPECT_TRUE(c->GetOnlineProps(4, std::vector<int32_t>{258}).empty());
  {
    testutil::StreamTap err(2);
    EXPECT_TRUE(err.WaitFor("failed to reconn server: failed to dial addr: 127.0.0.1:" +
                            std::to_string(port)));
  }

  propsim::PropSim back;
  ASSERT_FALSE(back.Start(port));
  ASSERT_TRUE(c->WaitConnected(kWait));
  EXPECT_TRUE(c->Action("promoter", 5, OneProp(), 0, {}).IsOK());
  auto reqs = back.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // nothing was sent while down
  EXPECT_EQ(reqs[0].UserID, 5u);
}

// A server that takes each new connection and closes it at once (restarting, or at its
// limit) leaves the client down and reconnecting, never connected to a dead socket; once the
// server keeps its connections again, calls succeed.
TEST_F(ClientTest, ConnectionClosedOnAcceptKeepsReconnecting) {
  auto c = Connect({.RetryConnInterval = 1});
  sim_.SetCloseOnAccept(true);
  sim_.DropConnections();
  ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Accepted() >= 8; }, kWait))
      << "reconnection stopped after " << sim_.Accepted() << " connections";
  sim_.SetCloseOnAccept(false);
  ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Connections() == 1; }, kWait));
  ASSERT_TRUE(c->WaitConnected(kWait));
  prop::Result r = c->Action("promoter", 1, OneProp(), 0, {});
  EXPECT_TRUE(r.IsOK()) << r.Err.Text();
}

// "getdata" with flag 1 reads the current values without changing them.
TEST_F(ClientTest, GetOnlineProps) {
  auto c = Connect();
  ASSERT_TRUE(c->Action("promoter", 77, {{258, 12}}, 0, {}).IsOK());
  const std::vector<int32_t> ids{258, 3};
  EXPECT_EQ(c->GetOnlineProps(77, ids), (std::map<int32_t, int64_t>{{3, 0}, {258, 12}}));
  EXPECT_TRUE(c->GetOnlineProps(77, {}).empty());
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Optype, "getdata");
  EXPECT_EQ(reqs[1].Flag, 1);
  EXPECT_EQ(sim_.Balance(77, 258), 12);
  sim_.SetCode(78, 2);
  EXPECT_TRUE(c->GetOnlineProps(78, ids).empty());
}

TEST_F(ClientTest, RequestedCloseDoesNotReconnect) {
  auto c = Connect({.RetryConnInterval = 1});
  c->Close();
  prop::Result r = c->Action("promoter", 1, OneProp(), 0, {});
  EXPECT_EQ(r.Err, prop::ErrClientClosed);
  // No reconnection follows, even after more than one retry interval.
  EXPECT_FALSE(sim_.WaitFor([&] { return sim_.Accepted() > 1; }, milliseconds(2500)));
}

// Frames the client cannot decode drop the connection with the codec's error text; the
// client reconnects and goes on.
TEST_F(ClientTest, BadFramesDropAndReconnect) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;
  };
  // A subpack frame (flag 0x01) with Index 1 and a GUID of all 7s, while nothing is joined.
  std::vector<uint8_t> foreign = {8 + 4 + 28, 0, 0xA2, 0x0F, 0, 0x01, 0, 8, 1, 2, 3, 4};
  for (int i = 0; i < 16; ++i) foreign.push_back(7);
  for (uint32_t v : {40u, 40u, 1u}) {
    for (int i = 0; i < 4; ++i) foreign.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  const Case cases[] = {
      {"length zero", {0, 0, 0xA2, 0x0F, 0, 0, 0, 8}, "message length error"},
      {"foreign guid", foreign, "subpack guid error"},
      {"body does not inflate",
       {8 + 4, 0, 0xA2, 0x0F, 0, 0x48, 0, 8, 1, 2, 3, 4},
       "failed to unpack body"},
      {"closed mid-frame", {40, 0, 0xA2}, "failed to reading message header"},
  };
  auto c = Connect({.RetryConnInterval = 1});
  size_t accepted = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::StreamTap err(2);
    sim_.SendRaw(tc.bytes);
    if (std::string_view(tc.name) == "closed mid-frame") sim_.DropConnections();
    EXPECT_TRUE(err.WaitFor(tc.logged, std::chrono::seconds(3))) << err.Text();
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Accepted() > accepted; }, kWait));
    accepted = sim_.Accepted();
    ASSERT_TRUE(c->WaitConnected(kWait));
    EXPECT_TRUE(err.WaitFor("reconnection successfully"));
    EXPECT_TRUE(c->Action("promoter", 1, OneProp(), 0, {}).IsOK());
  }
}

// Messages of kinds nobody handles are dropped without a word; the connection goes on.
TEST_F(ClientTest, UnknownMessageIDsAreDroppedSilently) {
  auto c = Connect();
  testutil::StreamTap err(2);
  for (uint16_t id : {1, 4001, 4003, 9999}) {
    prop::Message m(id);
    const uint8_t body[] = {1, 2, 3};
    m.SetBody(std::span<const uint8_t>(body));
    sim_.SendMessage(std::move(m));
  }
  EXPECT_TRUE(c->Action("promoter", 1, OneProp(), 0, {}).IsOK());
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(sim_.Accepted(), 1u);
}

// An answer whose body cannot hold its request id is a handler failure: logged, the
// connection stays up.
TEST_F(ClientTest, ShortAnswerIsAHandlerFailure) {
  auto c = Connect();
  testutil::StreamTap err(2);
  prop::Message m(4002);
  const uint8_t body[] = {0, 0, 0, 0, 1, 0, 0, 0, 'a', 'b'};
  m.SetBody(std::span<const uint8_t>(body));
  sim_.SendMessage(std::move(m));
  EXPECT_TRUE(err.WaitFor("[4002] handler error: "));
  EXPECT_TRUE(c->Action("promoter", 1, OneProp(), 0, {}).IsOK());
  EXPECT_EQ(sim_.Accepted(), 1u);
}

// Many callers share the one connection; every caller gets its own answer.
TEST_F(ClientTest, ConcurrentCallersGetTheirOwnAnswers) {
  auto c = Connect();
  constexpr int kThreads = 16, kCalls = 50;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      int ok = 0;
      for (int i = 0; i < kCalls; ++i) {
        prop::Result r = c->Action("promoter", 100 + t, {{t + 1, 1}}, 0, {});
        if (r.IsOK() && r.Data.size() == 1 && r.Data.at(t + 1) == i + 1) ++ok;
      }
      return ok;
    }));
  }
  for (auto& f : done) EXPECT_EQ(f.get(), kCalls);
}

}  // namespace
