/*
 * Pins down the formatter, which follows the verbs and output of Go's fmt package. The records at
 * the top supply field tables and type names, from which Sprintf prints them by value, by pointer
 * or as typed literals. The tests go from single verbs to maps, records and literals, and end with
 * Sprint, which takes no format string and has its own rule for blanks.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// The fields tuple sets the printing order and the names shown by %+v, while kTypeName is the type
// name that %#v puts before a record.
struct Inner {
  int64_t A = 0;
  std::string B;
  static constexpr std::string_view kTypeName = "pkg.Inner";
  static constexpr auto fields =
      std::tuple{core::Field{"A", &Inner::A, "a"}, core::Field{"B", &Inner::B, "b"}};
};

struct Section {
  std::string Host;
  std::string Password;
  int64_t Max = 0;
  std::vector<std::string> Brokers;
  std::map<uint32_t, int64_t> Mount;
  Inner In;
  static constexpr std::string_view kTypeName = "config.Section";
  static constexpr auto fields =
      std::tuple{core::Field{"Host", &Section::Host, "host"},
                 core::Field{"Password", &Section::Password, "password", core::kSecret},
                 core::Field{"Max", &Section::Max, "max"},
                 core::Field{"Brokers", &Section::Brokers, "brokers"},
                 core::Field{"Mount", &Section::Mount, "mount"},
                 core::Field{"In", &Section::In, "in"}};
};

struct SetCateReq {
  int64_t ClubID = 0;
  std::string Region;
  uint32_t Uid = 0;
  static constexpr std::string_view kTypeName = "admins.SetCateReq";
  static constexpr auto fields = std::tuple{core::Field{"ClubID", &SetCateReq::ClubID, "clubid"},
                                            core::Field{"Region", &SetCateReq::Region, "region"},
                                            core::Field{"Uid", &SetCateReq::Uid, "uid"}};
};

// No field table is needed here: the text returned by String() is printed as it stands, trailing
// blank included.
struct Stringy {
  std::string String() const { return "ID:7 "; }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Bad calls do not fail but leave a marker in the output: a missing argument gives %!d(MISSING),
  // a surplus one %!(EXTRA string=x), a wrong type %!d(string=x). Width and precision count
  // characters, not bytes, so %3s puts two blanks before one Chinese character and %.2s keeps two
  // of them.
  const Case cases[] = {
      {text::Sprintf("%d|%v|%s", 42, -7, "x"), "42|-7|x"},
      {text::Sprintf("%04d-%02d", 7, 3), "0007-03"},
      {text::Sprintf("%-26s|", "2021/12/31 10:47:06"), "2021/12/31 10:47:06       |"},
      {text::Sprintf("%5s|%-5d|", "ab", 12), "   ab|12   |"},
      {text::Sprintf("%v %v", true, false), "true false"},
      {text::Sprintf("%v %v %v", 1.5, 100.0, 1e21), "1.5 100 1e+21"},
      // Go's shortest %g switches to the exponent form from 1e+06 and below 1e-04.
      {text::Sprintf("%v %v %v", 123456.0, 1e6, 123456789.0), "123456 1e+06 1.23456789e+08"},
      {text::Sprintf("%v %v %g", 0.0001, 0.00001, 2.5e-7), "0.0001 1e-05 2.5e-07"},
      {text::Sprintf("%.2f %x %X %#x", 3.14159, 255, 255, 255), "3.14 ff FF 0xff"},
      {text::Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {text::Sprintf("100%%"), "100%"},
      {text::Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {text::Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {text::Sprintf("%d", "x"), "%!d(string=x)"},
      {text::Sprintf("%v", core::Error()), "<nil>"},
      {text::Sprintf("%s|%d", core::Error(), core::Error()), "%!s(<nil>)|%!d(<nil>)"},
      {text::Sprintf("%.2s|%.0s|%.9s", "参数错误", "x", "ab"), "参数||ab"},
      {text::Sprintf("%v", core::Error::New("boom")), "boom"},
      {text::Sprintf("%v|%+v", Stringy{}, Stringy{}), "ID:7 |ID:7 "},
      {text::Sprintf("%s", std::string("中文")), "中文"},
      {text::Sprintf("%3s|", "中"), "  中|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MapsInAscendingKeyOrder) {
  // An unordered_map has no fixed iteration order, so the formatter must sort the keys for the
  // output to be repeatable.
  std::unordered_map<std::string, int> u{{"b", 2}, {"a", 1}, {"c", 3}};
  EXPECT_EQ(text::Sprintf("%v", u), "map[a:1 b:2 c:3]");
  std::map<uint32_t, int64_t> m{{10, 1}, {2, 5}};
  EXPECT_EQ(text::Sprintf("%v", m), "map[2:5 10:1]");
  EXPECT_EQ(text::Sprintf("%v", std::map<int, int>{}), "map[]");
  std::map<std::string, std::string> cmd{{"id", "0"}, {"servertype", "8"}, {"cmd", "x y"}};
  EXPECT_EQ(text::Sprintf("%v", cmd), "map[cmd:x y id:0 servertype:8]");
  // The typed literal uses Go's type names, with a C++ int shown as int32.
  EXPECT_EQ(text::Sprintf("%#v", std::map<std::string, int>{{"a", 1}}),
            "map[string]int32{\"a\":1}");
}

TEST(Sprintf, Records) {
  auto s = std::make_shared<Section>();
  s->Host = "127.0.0.1:3306";
  s->Password = "hunter2";
  s->Max = 5;
  s->Brokers = {"k1:9092", "k2:9092"};
  // Entered as 2, 1 but expected as 1, 2, in ascending key order.
  s->Mount = {{2, 20}, {1, 10}};
  s->In = {3, "x"};
  // The record is passed through a shared_ptr, which adds the "&" before its brace. The
  // dereferenced value further down prints without it.
  const std::string plus = text::Sprintf("{%+v}", s);
  EXPECT_EQ(plus,
            "{&{Host:127.0.0.1:3306 Password:****** Max:5 Brokers:[k1:9092 k2:9092] "
            "Mount:map[1:10 2:20] In:{A:3 B:x}}}");
  EXPECT_EQ(plus.find("hunter2"), std::string::npos);
  EXPECT_EQ(text::Sprintf("%v", *s),
            "{127.0.0.1:3306 ****** 5 [k1:9092 k2:9092] map[1:10 2:20] {3 x}}");
  std::shared_ptr<Section> absent;
  // A null pointer is printed rather than followed; %#v still names the record type it would point
  // to.
  EXPECT_EQ(text::Sprintf("%+v", absent), "<nil>");
  EXPECT_EQ(text::Sprintf("%#v", absent), "(*config.Section)(nil)");
}

TEST(Sprintf, TypedLiteralOfRequestRecord) {
  SetCateReq req;
  req.ClubID = 12;
  // Signed numbers print in decimal and unsigned ones in hexadecimal, so ClubID 12 stays 12 while
  // Uid 0 becomes 0x0 and 255 becomes 0xff. Texts are quoted, which keeps an empty one visible.
  EXPECT_EQ(text::Sprintf("SetCate:  body: %#v", &req),
            "SetCate:  body: &admins.SetCateReq{ClubID:12, Region:\"\", Uid:0x0}");
  req.Region = "44";
  req.Uid = 255;
  EXPECT_EQ(text::Sprintf("%#v", req), "admins.SetCateReq{ClubID:12, Region:\"44\", Uid:0xff}");
  const std::vector<int64_t> v{1, 2};
  EXPECT_EQ(text::Sprintf("%#v %v", v, v), "[]int64{1, 2} [1 2]");
}

TEST(Sprint, BlankOnlyBetweenNonTexts) {
  EXPECT_EQ(text::Sprint("a", "b"), "ab");
  EXPECT_EQ(text::Sprint(1, 2), "1 2");
  // Of the four gaps only the one between 1 and 2 has no text on either side, so it alone gets a
  // blank.
  EXPECT_EQ(text::Sprint("x:", 1, 2, "y", 3), "x:1 2y3");
  // An error does not count as a text, although it prints as one.
  EXPECT_EQ(text::Sprint(core::Error::New("e"), 5), "e 5");
}

}  // namespace
