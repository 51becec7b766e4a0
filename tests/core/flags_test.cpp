// The programs' command-line flags: values, switches, checked numbers, unknown arguments.
#include "core/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Feeds hand-built command lines to core::Flags and checks the values, leftovers and error texts
// that come back. Argv owns the strings and lends them out as argc and argv, so the pointers hold
// only while it lives, and a copy of it would still point into the first one's strings.
struct Argv {
  explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
    strings.insert(strings.begin(), "prog");
    // Taken only once "prog" is in place: the insert moves the strings, and a short one keeps its
    // text inside the object.
    for (std::string& s : strings) pointers.push_back(s.data());
  }
  int argc() const { return static_cast<int>(pointers.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

TEST(FlagsTest, ValuesSwitchesAndRepeatedFlags) {
  Argv a({"--topic", "a:1", "--control", "--port", "8080", "--topic", "b:2", "x=1"});
  core::Flags flags(a.argc(), a.argv());
  EXPECT_EQ(flags.Number<uint16_t>("--port", 0), 8080);
  EXPECT_TRUE(flags.Switch("--control"));
  EXPECT_FALSE(flags.Switch("--quiet"));
  EXPECT_EQ(flags.Texts("--topic"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(flags.Text("--dir", "fallback"), "fallback");
  EXPECT_EQ(flags.Rest(), std::vector<std::string>{"x=1"});
  EXPECT_TRUE(flags.Done()) << flags.Error();
}

TEST(FlagsTest, MalformedArgumentsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--port", "80x"}, "--port: 80x is not a number from 0 to 65535"},
      {{"--port", "65536"}, "--port: 65536 is not a number from 0 to 65535"},
      {{"--port", "-1"}, "--port: -1 is not a number from 0 to 65535"},
      {{"--port", ""}, ""},  // empty: the fallback, as an absent flag
      {{"--port"}, "--port needs a value"},
      {{"--port", "1", "--prot", "2"}, "unknown argument --prot"},
  };
  for (const Case& c : cases) {
    Argv a(c.args);
    core::Flags flags(a.argc(), a.argv());
    // Only --port is asked for, which leaves --prot in the last row as the unknown argument.
    const uint16_t port = flags.Number<uint16_t>("--port", 7);
    EXPECT_EQ(flags.Done(), c.error.empty()) << c.args.size();
    EXPECT_EQ(flags.Error(), c.error);
    // The last row fails although its --port is a readable 1, so the fallback is checked only
    // where the number itself is rejected.
    if (c.error.find("not a number") != std::string::npos) {
      EXPECT_EQ(port, 7);  // a bad number reads as the fallback
    }
  }
}

}  // namespace
