/*
 * Checks a lookup that gives the position of the first element equal to the needle in its whole
 * length, or -1, over arrays, vectors and spans.
 */
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(InArray, IndexOfTheFirstExactMatchOrMinusOne) {
  constexpr std::array<std::string_view, 2> kTypes = {"3", "5"};
  struct Case {
    std::string_view needle;
    int want;
  } cases[] = {
      {"3", 0},   {"5", 1}, {"03", -1},  // no numeric comparison
      {"3 ", -1}, {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::InArray(c.needle, kTypes), c.want) << c.needle;

  // The explicit length 2 keeps the leading zero byte; from the bare literal the string would stop
  // there and be empty.
  const std::vector<std::string> dup = {"a", "b", "a", std::string("\0x", 2)};
  EXPECT_EQ(utils::InArray("a", dup), 0);  // the first of two
  EXPECT_EQ(utils::InArray(std::string_view("\0x", 2), dup), 3);
  EXPECT_EQ(utils::InArray("", dup), -1);  // not a prefix of "\0x"
}

TEST(InArray, EmptyListHoldsNothing) {
  EXPECT_EQ(utils::InArray("3", std::vector<std::string>{}), -1);
  EXPECT_EQ(utils::InArray("", std::span<const std::string_view>{}), -1);
}

}  // namespace
