// Socket: heartbeats and their delay, the handler step, and Close acting once.
#include "clients/prop/socket.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <future>
#include <map>
#include <thread>

#include "clients/prop/messages.h"
#include "core/clock.h"
#include "sim/prop/prop_sim.h"
#include "tap.h"

namespace {

using std::chrono::milliseconds;
constexpr auto kWait = std::chrono::seconds(20);

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim_.Start()); }
  std::unique_ptr<prop::Socket> Open(int64_t heartbeat_s = 0) {
    config_.Addr = sim_.Addr();
    config_.Heartbeat = heartbeat_s;
    auto conn = prop::Dial(config_);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return std::make_unique<prop::Socket>(std::move(conn).value(), config_);
  }
  size_t Beats() const { return sim_.Heartbeats().size(); }

  prop::Config config_;
  propsim::PropSim sim_;
};

// The first heartbeat carries ts of about one interval and delay 0; after the echo the next
// one carries the measured delay (the simulator echoes ts 500 ms early, so at least 500).
TEST_F(SocketTest, HeartbeatCarriesMeasuredDelay) {
  sim_.SetHeartbeatEchoShift(500);
  auto s = Open(1);
  s->Run();
  ASSERT_TRUE(sim_.WaitFor([&] { return Beats() >= 2; }, kWait));
  auto beats = sim_.Heartbeats();
  EXPECT_GE(beats[0].Ts, 1000u);
  EXPECT_LT(beats[0].Ts, 60000u);
  EXPECT_EQ(beats[0].Delay, 0u);
  EXPECT_GE(beats[1].Delay, 500u);
  EXPECT_LT(beats[1].Delay, 60000u);
  EXPECT_GT(beats[1].Ts, beats[0].Ts);
  EXPECT_GE(s->HeartbeatDelay(), 500u);
}

// Past 4,000,000,000 ms since the start time, the heartbeat re-bases and sends ts 0.
TEST_F(SocketTest, HeartbeatRebasesAfterFourBillionMs) {
  auto s = Open();
  s->SetHeartbeatInterval(milliseconds(100));
  // The socket's start time was taken from the real clock; time now runs 4,000,000,100 ms later.
  core::SetClockForTest(
      [] { return std::chrono::system_clock::now() + milliseconds(4'000'000'100); });
  s->Run();
  const bool beaten = sim_.WaitFor([&] { return Beats() >= 2; }, kWait);
  core::SetClockForTest(nullptr);
  ASSERT_TRUE(beaten);
  auto beats = sim_.Heartbeats();
  EXPECT_EQ(beats[0].Ts, 0u);
  EXPECT_LT(beats[1].Ts, 60000u);  // counted from the new start
}

TEST_F(SocketTest, NoHeartbeatsBelowOneInterval) {
  auto s = Open();
  s->SetHeartbeatInterval(milliseconds(0));
  s->Run();
  EXPECT_FALSE(sim_.WaitFor([&] { return Beats() > 0; }, milliseconds(300)));
}

// A handler's error and a handler's failure are logged; reading goes on.
TEST_F(SocketTest, HandlerErrorsAndFailuresAreLogged) {
  auto s = Open();
  std::promise<void> third;
  s->RegisterHandler(
      7, [](prop::Socket&, const prop::Message&) { return core::Error::New("seven refused"); });
  s->RegisterHandler(8, [](prop::Socket&, const prop::Message&) -> core::Error {
    throw std::runtime_error("eight broke");
  });
  s->RegisterHandler(9, [&](prop::Socket&, const prop::Message&) -> core::Error {
    third.set_value();
    return {};
  });
  testutil::StreamTap err(2);
  s->Run();
  ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Connections() == 1; }, kWait));
  for (uint16_t id : {7, 8, 9}) {
    prop::Message m(id);
    const uint8_t body[] = {1};
    m.SetBody(std::span<const uint8_t>(body));
    sim_.SendMessage(std::move(m));
  }
  ASSERT_EQ(third.get_future().wait_for(kWait), std::future_status::ready) << err.Text();
  EXPECT_TRUE(err.WaitFor("[7] seven refused"));
  EXPECT_TRUE(err.WaitFor("[8] handler error: eight broke"));
  EXPECT_FALSE(s->IsClosed());
}

// Large messages are not kept once handled: the handler queue's slots would otherwise each
// hold on to the largest body that passed through them (up to a thousand of them).
TEST_F(SocketTest, LargeBodiesAreNotRetainedAfterHandling) {
  auto s = Open();
  constexpr int kMessages = 48;
  std::atomic<int> handled{0};
  s->RegisterHandler(7, [&](prop::Socket&, const prop::Message&) -> core::Error {
    ++handled;
    return {};
  });
  s->Run();
  ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Connections() == 1; }, kWait));
  const auto heap = [] {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;  // in use: from the heap and mapped
  };
  const prop::Bytes big(512 * 1024, 0x3C);
  const size_t before = heap();
  for (int i = 0; i < kMessages; ++i) {
    prop::Message m(7);
    m.SetBody(std::span<const uint8_t>(big));
    sim_.SendMessage(std::move(m));
  }
  ASSERT_TRUE(sim_.WaitFor([&] { return handled.load() == kMessages; }, kWait));
  const size_t after = heap();
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "retained " << (after - before) << " bytes";
}

// Close acts once however many threads call it; a closed socket refuses frames.
TEST_F(SocketTest, CloseActsOnce) {
  auto s = Open();
  std::atomic<int> calls{0};
  std::atomic<bool> requested{false};
  s->SetCloseHandle([&](prop::Socket&, bool r) {
    ++calls;
    requested = r;
  });
  s->Run();
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { s->Close(true); });
  for (auto& t : closers) t.join();
  s->WaitClosed();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(requested.load());
  prop::Message m(prop::kMsgAction);
  EXPECT_EQ(s->Send(m), prop::ErrSocketClosed);
  s->Join();
}

// The peer closing between frames is the warning "%s closed, remote addr %s" and a drop.
TEST_F(SocketTest, PeerCloseIsAWarningAndADrop) {
  auto s = Open();
  std::promise<bool> dropped;
  s->SetCloseHandle([&](prop::Socket&, bool requested) { dropped.set_value(requested); });
  testutil::StreamTap err(2);
  s->Run();
  ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Connections() == 1; }, kWait));
  sim_.DropConnections();
  auto f = dropped.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_TRUE(err.WaitFor(" closed, remote addr 127.0.0.1:" + std::to_string(sim_.Port())));
  EXPECT_TRUE(err.Contains("WARN"));
}

// A peer that stops reading fills the kernel buffers and then the frame queue; a sender then
// waits no longer than its deadline.
TEST_F(SocketTest, FullQueueWaitEndsAtTheDeadline) {
  config_.MaxConcurrentRequests = 1;
  config_.TcpWriteBufSize = 4096;
  auto s = Open();
  s->Run();
  ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Connections() == 1; }, kWait));
  sim_.SetPaused(true);
  const prop::Bytes big(512 * 1024, 0x5A);
  core::Error err;
  for (int i = 0; i < 64 && !err; ++i) {
    prop::Message m(prop::kMsgAction);
    m.SetBody(std::span<const uint8_t>(big));
    err = s->Send(m, std::chrono::steady_clock::now() + milliseconds(200));
  }
  EXPECT_EQ(err, prop::ErrSendQueueFull);
  EXPECT_FALSE(s->IsClosed());
  sim_.SetPaused(false);
}

// A peer that reads slowly fills the kernel's buffer under a caller's own write; the send loop
// finishes that frame and the ones queued behind it. Every frame arrives whole, and each
// caller's frames in the order it sent them.
TEST_F(SocketTest, BackloggedFramesLeaveWholeAndInOrder) {
  config_.MaxConcurrentRequests = 64;
  config_.TcpWriteBufSize = 4096;
  auto s = Open();
  s->Run();
  ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Connections() == 1; }, kWait));
  sim_.SetSilent(true);
  sim_.SetPaused(true);
  constexpr uint32_t kCallers = 4, kEach = 12;
  const prop::Bytes big(256 * 1024, 0x5A);  // ignored by the peer, but it fills the buffers
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (uint32_t t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        prop::Message filler(7);
        filler.SetBody(std::span<const uint8_t>(big));
        prop::Message request(prop::kMsgAction);
        ASSERT_TRUE(prop::BuildActionBody(request.MutableBody(), "club", 1000 * (t + 1) + i,
                                          {{258, 1}}, 0, {})
                        .has_value());
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        if (s->Send(filler, deadline) || s->Send(request, deadline)) ++failed;
      }
    });
  }
  // Let the writers run into the full buffers before the peer reads again.
  std::this_thread::sleep_for(milliseconds(200));
  sim_.SetPaused(false);
  for (auto& c : callers) c.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Requests().size() == kCallers * kEach; }, kWait));
  std::map<uint32_t, uint32_t> next;  // caller -> the index it sends next
  for (const auto& r : sim_.Requests()) {
    const uint32_t caller = r.UserID / 1000;
    EXPECT_EQ(r.UserID % 1000, next[caller]++) << "caller " << caller;
  }
  EXPECT_FALSE(s->IsClosed());
}

TEST(Dial, Failures) {
  struct Case {
    std::string addr;
    std::string prefix;
  };
  const Case cases[] = {
      {"no-port", "failed to resolve center address: "},
      {"host.invalid:1", "failed to resolve center address: "},
      {"127.0.0.1:1", "failed to dial addr: 127.0.0.1:1: "},
  };
  for (const auto& c : cases) {
    prop::Config cfg{.Addr = c.addr};
    auto r = prop::Dial(cfg);
    ASSERT_FALSE(r.has_value()) << c.addr;
    EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << r.error().Text();
  }
}

}  // namespace
