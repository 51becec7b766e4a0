// The seeded RandInt64 and the cryptographic draws: their ranges, their edge cases and their
// spread.
#include "tools/randnumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(RandInt64, GivesMaxUnlessMinIsBelowMaxAndNeitherIsZero) {
  const struct {
    int64_t min, max, want;
  } cases[] = {{5, 5, 5}, {0, 9, 9}, {9, 5, 5}, {-3, 0, 0}, {0, 0, 0}, {7, -7, -7}};
  for (const auto& c : cases) {
    EXPECT_EQ(tools::RandInt64(c.min, c.max), c.want) << c.min << ", " << c.max;
  }
}

TEST(RandInt64, DrawsEveryValueFromMinToBelowMax) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = tools::RandInt64(-3, 4);
    ASSERT_GE(v, -3);
    ASSERT_LT(v, 4);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(tools::RandInt64(41, 42), 41);
  // The widest range: its span does not fit a signed 64-bit number.
  for (int i = 0; i < 100; ++i) EXPECT_LT(tools::RandInt64(kMin, kMax), kMax);
}

TEST(RandInt64, IsSafeForConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        const int64_t v = tools::RandInt64(1000, 9999);
        if (v < 1000 || v > 9998) ADD_FAILURE() << v;
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(SecureRandInt64, IsUniformOverItsRange) {
  // 1000 to 9998, as the SMS code: 8999 values, 90 000 draws, about 10 of each.
  std::vector<int> counts(8999);
  for (int i = 0; i < 90000; ++i) {
    auto v = tools::SecureRandInt64(1000, 9999);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    ASSERT_GE(*v, 1000);
    ASSERT_LE(*v, 9998);
    ++counts[*v - 1000];
  }
  // Each half of the range gets half the draws (a modulo bias or an off-by-one shows here),
  // and almost every value is drawn.
  int low = 0, unseen = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i < counts.size() / 2) low += counts[i];
    if (counts[i] == 0) ++unseen;
  }
  EXPECT_NEAR(low, 90000 * 4499 / 8999, 1500);
  EXPECT_LT(unseen, 20);  // expected about 0.4
}

TEST(SecureRandInt64, HandlesTheEdgesOfItsRange) {
  EXPECT_EQ(tools::SecureRandInt64(7, 8).value(), 7);
  EXPECT_FALSE(tools::SecureRandInt64(5, 5).has_value());
  EXPECT_FALSE(tools::SecureRandInt64(9, 5).has_value());
  std::set<int64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(tools::SecureRandInt64(kMin, kMax).value());
  EXPECT_GT(seen.size(), 60u);
  EXPECT_EQ(seen.count(kMax), 0u);
}

}  // namespace
