#include "core/process_wide.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_alive{0};
std::atomic<int> g_freed{0};

// Knows whether it is still alive when read.
struct Counted {
  explicit Counted(int v) : value(v) { g_alive++; }
  ~Counted() {
    magic = 0;
    g_alive--;
    g_freed++;
  }
  int value;
  std::atomic<uint32_t> magic{0x5eed};
};

TEST(ProcessWide, AReplacedInstanceLivesWhileARefHoldsItAndIsFreedAfter) {
  const int before = g_alive.load();
  {
    core::ProcessWide<Counted> holder;
    holder.Set(std::make_shared<Counted>(1));
    std::weak_ptr<Counted> first;
    {
      auto ref = holder.Get();
      ASSERT_TRUE(ref);
      first = holder.Shared();
      holder.Set(std::make_shared<Counted>(2));
      for (int i = 0; i < 4; ++i) (void)holder.Shared();  // each checks the readers again
      EXPECT_FALSE(first.expired()) << "held by the Ref";
      EXPECT_EQ(ref->value, 1);
      EXPECT_EQ(holder.Get()->value, 2);
    }
    for (int i = 0; i < 4; ++i) (void)holder.Shared();
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(g_alive.load(), before + 1);  // the current one only

    // Set returns the replaced instance, alive for as long as the caller keeps it.
    std::shared_ptr<Counted> previous = holder.Set(nullptr);
    ASSERT_TRUE(previous);
    for (int i = 0; i < 4; ++i) (void)holder.Shared();
    EXPECT_EQ(previous->value, 2);
    EXPECT_FALSE(holder.Get());
  }
  EXPECT_EQ(g_alive.load(), before);
}

TEST(ProcessWide, KeepReplacedKeepsEveryInstanceUntilTheHolderGoes) {
  const int before = g_alive.load();
  {
    core::ProcessWide<Counted, core::KeepReplaced::kYes> holder;
    Counted* first = nullptr;
    holder.Set(std::make_shared<Counted>(1));
    first = holder.Get().get();
    for (int i = 2; i <= 5; ++i) holder.Set(std::make_shared<Counted>(i));
    EXPECT_EQ(g_alive.load(), before + 5);
    EXPECT_EQ(first->value, 1);  // a raw pointer handed out earlier still reads
  }
  EXPECT_EQ(g_alive.load(), before);
}

// Readers on many threads while one thread replaces the instance again and again: no reader
// ever finds a freed instance (the sanitizers see the reads too), and replaced instances are
// freed while the readers go on (a reader preempted inside a Ref only delays that).
TEST(ProcessWide, ReadersNeverSeeAFreedInstanceWhileReplacementsAreReleased) {
  const int before = g_alive.load();
  {
    core::ProcessWide<Counted> holder;
    holder.Set(std::make_shared<Counted>(0));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          auto ref = holder.Get();
          if (!ref || ref->magic.load() != 0x5eed) bad++;
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    const int freed_before = g_freed.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int sets = 0;
    while (g_freed.load() - freed_before < 2000 && std::chrono::steady_clock::now() < give_up) {
      holder.Set(std::make_shared<Counted>(++sets));
    }
    const int freed_while_reading = g_freed.load() - freed_before;
    stop = true;
    for (auto& t : readers) t.join();
    for (int i = 0; i < 4; ++i) (void)holder.Shared();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GE(freed_while_reading, 2000);
    EXPECT_EQ(g_alive.load(), before + 1);
  }
  EXPECT_EQ(g_alive.load(), before);
}

}  // namespace
