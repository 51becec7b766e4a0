// Round trips through an implementation we did not write: our writer's bytes are read by the npm
// hprose package, which writes what it read back in its own way (with references); our reader
// must get the value back, changed only as JavaScript changes it (64-bit integers become numbers
// or texts, GUIDs texts, dates millisecond instants in local time).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "clients/hprose/hprose.h"
#include "vectors.h"

namespace {

using hprose::Value;
using namespace hprose_test;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs the peer over every input, one answer line per input line.
std::vector<std::string> RunPeer(const std::vector<std::string>& inputs) {
  const std::filesystem::path dir = HPROSE_NODE_DIR;
  EXPECT_TRUE(std::filesystem::exists(dir / "node_modules" / "hprose"))
      << "the npm peer is not installed: run scripts/setup (npm ci in " << dir << ")";
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("hprose-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  {
    std::ofstream in(tmp / "in");
    for (const std::string& s : inputs) in << Hex(s) << '\n';
  }
  const std::string cmd = "cd '" + dir.string() + "' && TZ=UTC node peer.js < '" +
                          (tmp / "in").string() + "' > '" + (tmp / "out").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> lines;
  std::ifstream out(tmp / "out");
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::filesystem::remove_all(tmp);
  return lines;
}

TEST(HprosePeer, ValuesSurviveARoundTripThroughTheNpmPackage) {
  std::string long_text;  // quotes, NULs and 4-byte characters counted as two units
  for (int i = 0; i < 200; ++i) {
    long_text += "a\"😀张";
    long_text += '\0';
  }
  const Value member1 = O("ClubMember", {{"id", 1}, {"name", "alice"}});
  const Value member2 = O("ClubMember", {{"id", 2}, {"name", "张三"}});
  const struct {
    Value written;
    Value read_back;
  } cases[] = {
      {0, 0},
      {-2147483647 - 1, -2147483647 - 1},
      {int64_t{2147483648}, 2147483648.0},              // a JavaScript number, written as `d`
      {int64_t{9007199254740993}, "9007199254740993"},  // beyond 2^53: a text
      {hprose::BigInt{"-99999999999999999999"}, "-99999999999999999999"},
      {3.0, 3},  // an integral number is written as an integer
      {-0.1, -0.1},
      {1e21, 1e21},
      {5e-324, 5e-324},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()},
      {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
      {true, true},
      {Value(), Value()},
      {"", Value::Empty()},
      {"€", "€"},
      {"a😀", "a😀"},
      {std::string("q\"\0", 3), std::string("q\"\0", 3)},
      {long_text, long_text},
      {Bin(std::string("ab\"\0", 4)), Bin(std::string("ab\"\0", 4))},
      {Bin(""), Bin("")},
      {Guid("afa7f4b1-a64d-46fa-886f-ed7fbce569b6"), "AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6"},
      {Date(2012, 12, 21, 15, 14, 35, 123456789, true), Date(2012, 12, 21, 15, 14, 35, 123000000)},
      {Date(2012, 12, 21), Date(2012, 12, 21)},
      {Date(0, 0, 0, 12, 0, 0, 5000000, true), Date(0, 0, 0, 12, 0, 0, 5000000)},
      // Repeated texts, lists and map keys come back as references, which we resolve.
      {L({"sex", "sex", L({1, 2}), L({})}), L({"sex", "sex", L({1, 2}), L({})})},
      {L({M({{"id", 1}, {"name", "alice"}}), M({{"id", 2}, {"name", "张三"}})}),
       L({M({{"id", 1}, {"name", "alice"}}), M({{"id", 2}, {"name", "张三"}})})},
      {M({{1, "x"}, {"k", M({})}}), M({{"1", "x"}, {"k", M({})}})},  // object keys are texts
      // Objects keep their class, field order and kind (not maps).
      {L({member1, member2, O("E0", {})}), L({member1, member2, O("E0", {})})},
      {O("类😀", {{"名", L({O("K", {{"x", "id"}})})}}),
       O("类😀", {{"名", L({O("K", {{"x", "id"}})})}})},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) {
    auto w = hprose::Serialize(c.written);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    inputs.push_back(*w);
  }
  const std::vector<std::string> answers = RunPeer(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    ASSERT_EQ(answers[i].rfind("ok ", 0), 0u) << answers[i];
    const std::string bytes = FromHex(answers[i].substr(3));
    auto r = hprose::Unserialize(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().Text() << " in " << bytes;
    EXPECT_EQ(*r, cases[i].read_back) << "peer wrote " << bytes;
  }
}

}  // namespace
