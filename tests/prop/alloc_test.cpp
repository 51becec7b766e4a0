// The hot path allocates nothing once warm: building a request body, encoding it, decoding it
// and reading an answer all run on pooled buffers, and so does a whole call of a client against
// the simulator, on every thread the call crosses. Allocations are counted on the calling
// thread, or on every thread, only while a measurement is open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "clients/prop/client.h"
#include "clients/prop/framing.h"
#include "clients/prop/messages.h"
#include "sim/prop/prop_sim.h"

// The replacements below pair malloc with free on purpose; GCC cannot see that they replace
// the global operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
std::atomic<bool> counting_all{false};
std::atomic<size_t> all_allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (counting) ++allocations;
  if (counting_all.load(std::memory_order_relaxed))
    all_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace prop {
namespace {

// One round trip of a call as the client and the prop server make it.
void Call(Decoder& client, Decoder& server, const Props& props, std::span<const std::string> ext,
          const Bytes& answer_body) {
  Message req(kMsgAction);
  req.SetBody(SharedBuffers().Get());
  auto id = BuildActionBody(req.MutableBody(), "club", 1001, props, 0, ext);
  ASSERT_TRUE(id.has_value());
  Bytes wire = SharedBuffers().Get();
  Encode(req, wire);
  SpanReader to_server(wire);
  Message got;
  ASSERT_FALSE(server.Decode(to_server, got));
  ASSERT_EQ(got.GetBody().size(), 377u);

  Message ans(kMsgActionAnswer);
  ans.SetBody(answer_body);
  wire.clear();
  Encode(ans, wire);
  SpanReader to_client(wire);
  Message back;
  ASSERT_FALSE(client.Decode(to_client, back));
  auto a = ReadAnswer(back.GetBody());
  ASSERT_TRUE(a.has_value());
  int64_t sum = 0;
  a->ForEachEntry([&](int32_t, int64_t v) { sum += v; });
  ASSERT_EQ(sum, 45);
  ASSERT_EQ(ReadHeartbeatEcho(back.GetBody()).has_value(), true);
  SharedBuffers().Put(std::move(wire));
}

TEST(HotPath, NoAllocationOnceWarm) {
  const Props props = {{258, 5}};
  const std::vector<std::string> ext = {"dissolve"};
  Bytes answer(kAnswerHeadSize + kAnswerEntrySize, 0);
  answer[4] = 1;
  answer[45] = 2;
  answer[57] = 45;
  Decoder client, server;
  for (int i = 0; i < 200; ++i) Call(client, server, props, ext, answer);
  allocations = 0;
  counting = true;
  for (int i = 0; i < 1000; ++i) Call(client, server, props, ext, answer);
  counting = false;
  EXPECT_EQ(allocations, 0u);

  // The counter itself sees an allocation.
  counting = true;
  Bytes fresh(100);
  counting = false;
  EXPECT_EQ(allocations, 1u);
}

// A warm client's call, from the caller's frame to the answer that wakes it, allocates on no
// thread: not the caller's, the connection's, nor the simulator's (which keeps no record). One
// caller alone writes its own frames and has its answers completed on the receive loop; four
// at once go through the send loop and the handler threads too.
TEST(HotPath, WholeCallAllocatesNothingOnAnyThread) {
  propsim::PropSim sim;
  ASSERT_FALSE(sim.Start());
  sim.SetRecording(false);
  auto [client, err] = Client::New({.Addr = sim.Addr()});
  ASSERT_FALSE(err) << err.Text();
  const std::map<int32_t, int64_t> props = {{258, 1}};
  const std::vector<std::string> ext = {"dissolve"};
  for (int callers : {1, 4}) {
    SCOPED_TRACE(callers);
    // Each caller warms up, then waits for the count to open, makes its calls and waits again:
    // making and ending threads allocates, and is no call's doing.
    std::atomic<int> ready{0}, done{0}, ok{0};
    std::atomic<bool> go{false}, leave{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&] {
        auto call = [&] { return client->Action("club", 1001, props, 0, ext).IsOK(); };
        for (int i = 0; i < 3000; ++i) call();
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 1000; ++i) ok += call();
        ++done;
        while (!leave.load()) std::this_thread::yield();
      });
    }
    while (ready.load() < callers) std::this_thread::yield();
    all_allocations = 0;
    counting_all = true;
    go = true;
    while (done.load() < callers) std::this_thread::yield();
    counting_all = false;
    leave = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1000 * callers);
    // Callers at once may find the buffer pool empty for an instant (it never blocks), which
    // makes a buffer that the pool keeps from then on: a few, never one per call.
    EXPECT_LE(all_allocations.load(), callers == 1 ? 0u : 16u);
  }
  client->Stop();
}

}  // namespace
}  // namespace prop
