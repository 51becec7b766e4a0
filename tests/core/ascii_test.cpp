// The shared text helpers: trimming, percent-decoding (query and path rules), joining, MD5.
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.h"

namespace {

TEST(AsciiTest, TrimTakesOnlyTheGivenBlanksFromBothEnds) {
  EXPECT_EQ(core::TrimAscii(" \t chunked\t "), "chunked");
  // Without a second argument blanks and tabs go, while line ends stay; the next call names them
  // and they go too.
  EXPECT_EQ(core::TrimAscii("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(core::TrimAscii("\r\n x \r\n", " \t\r\n"), "x");
  EXPECT_EQ(core::TrimAscii(" \t "), "");
  EXPECT_EQ(core::TrimAscii("a b"), "a b");
}

TEST(AsciiTest, PercentDecodingOfQueriesAndPaths) {
  // In a row, want is the decoded text when ok is true and the error text otherwise. The error
  // quotes at most three characters from the percent sign on: %4g12 gives %4g, and a lone % at the
  // end gives just that.
  struct Case {
    std::string in;
    bool plus_is_blank;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"a+b%20c%2Fd%2f", true, "a b c/d/", true},
      {"a+b", false, "a+b", true},
      {"%e4%BD%A0", false, "\xe4\xbd\xa0", true},
      {"", true, "", true},
      {"%zz", true, R"(invalid URL escape "%zz")", false},
      {"ab%", false, R"(invalid URL escape "%")", false},
      {"%4", true, R"(invalid URL escape "%4")", false},
      {"%4g12", true, R"(invalid URL escape "%4g")", false},
  };
  for (const Case& c : cases) {
    core::Result<std::string> r = core::PercentDecode(c.in, c.plus_is_blank);
    // Stops at a wrong outcome, since the next line dereferences r or reads its error according to
    // ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.want) << c.in;
  }
}

TEST(AsciiTest, JoinAndMd5Hex) {
  // An empty element keeps its separators, hence two in a row.
  EXPECT_EQ(core::Join(std::vector<std::string>{"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(core::Join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(core::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(core::Md5Hex("", true), "D41D8CD98F00B204E9800998ECF8427E");
}

// Pieces digest as their concatenation, and each digest starts afresh on the thread's context.
TEST(AsciiTest, Sha256OfPieces) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(core::Hex(core::Sha256().Update("abc").Final()), abc);
  EXPECT_EQ(core::Hex(core::Sha256().Update("a").Update("").Update("bc").Final()), abc);
  // With nothing fed in, the result is the digest of the empty string, so the abc digests above
  // have left no state behind.
  EXPECT_EQ(core::Hex(core::Sha256().Final()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
