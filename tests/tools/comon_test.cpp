// SensitiveWords: byte substrings, in list order.
#include "tools/comon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SensitiveWordsTest, EveryWordOfTheListThatOccursInListOrder) {
  EXPECT_THAT(tools::SensitiveWords("群主代练群", {"代练", "外挂", "群主"}),
              ElementsAre("代练", "群主"));
  EXPECT_THAT(tools::SensitiveWords("abc", {"c", "a", "a"}), ElementsAre("c", "a", "a"));
  EXPECT_THAT(tools::SensitiveWords("a b", {"ab"}), IsEmpty());      // no noise removal
  EXPECT_THAT(tools::SensitiveWords("abc", {""}), ElementsAre(""));  // always occurs
  EXPECT_THAT(tools::SensitiveWords("", {""}), ElementsAre(""));
  EXPECT_THAT(tools::SensitiveWords("abc", {}), IsEmpty());
  // Bytes, not characters: the tail of one character and the head of the next.
  EXPECT_THAT(tools::SensitiveWords("中文", {"\xad\xe6"}), ElementsAre("\xad\xe6"));
}

}  // namespace
