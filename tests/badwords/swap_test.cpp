// The dictionary replaced while requests search it: every search sees one whole dictionary,
// never a half-built one, and replaced dictionaries are freed once no search holds them.
// Built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "badwords/badwords.h"
#include "badwords/slot.h"
#include "sim/dict-server/server.h"

namespace {

// A dictionary of many words whose one word found in "aabbx" tells which file it came from.
std::string File(const std::string& marker) {
  std::string file;
  for (int i = 0; i < 3000; ++i) file += "词" + std::to_string(i) + "\n";
  return file + marker + "\n";
}

TEST(SwapTest, SearchesSeeOneWholeDictionaryWhileItIsReplaced) {
  dictsim::Server server({});
  server.SetFile(File("aa"));
  ASSERT_FALSE(server.Start());
  badwords::Filter filter;
  badwords::Config config;
  config.SetDictURL(server.URL())
      .SetLogger(std::make_shared<badwords::DefaultLogger>([](std::string_view) {}));
  ASSERT_FALSE(filter.Init(config));

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<long> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string w = filter.HasBadWord("词x aabbx");
        if (w != "aa" && w != "bb") ++wrong;
        ++searches;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    server.SetFile(File(round % 2 ? "aa" : "bb"));
    ASSERT_FALSE(filter.UpdateDict());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(server.Gets(), 21);
}

TEST(SwapTest, AReplacedObjectLivesWhileAReaderHoldsIt) {
  badwords::SwapSlot<std::string> slot;
  slot.Publish(std::make_unique<const std::string>("one"));
  std::atomic<bool> holding{false}, release{false};
  std::thread reader([&] {
    auto r = slot.Read();
    holding = true;
    while (!release.load()) std::this_thread::yield();
    EXPECT_EQ(*r.get(), "one");  // still alive after the swap
  });
  while (!holding.load()) std::this_thread::yield();
  slot.Publish(std::make_unique<const std::string>("two"));
  EXPECT_EQ(slot.Retired(), 1u);
  release = true;
  reader.join();
  slot.Reclaim();
  EXPECT_EQ(slot.Retired(), 0u);
  EXPECT_EQ(*slot.Read().get(), "two");
}

}  // namespace
