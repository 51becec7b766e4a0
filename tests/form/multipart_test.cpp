// multipart/form-data bodies: fields, file parts, boundaries, line ends, broken bodies, limits.
#include <gtest/gtest.h>

#include "form/form.h"

namespace form {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps order and repeated keys, so comparisons against it check the sequence of parts as well as
// their contents.
Pairs PairsOf(const Values& v) {
  Pairs out;
  for (const auto& e : v) out.emplace_back(e.key, e.value);
  return out;
}

// Joins lines with CRLF.
std::string Crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  // The last line gets its CRLF too, and an empty string becomes the blank line that ends a part's
  // headers: {"--XyZ", "", "v"} gives "--XyZ\r\n\r\nv\r\n".
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

// Bodies used with this type must separate parts with "--XyZ" and close with "--XyZ--"; the two
// leading dashes are not part of the parameter.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// A part becomes a value only if its disposition is form-data, it has a name, and it has no file
// name. An empty filename counts as none, so blankfile is kept, while the extended filename* form
// marks a file. Header names, the disposition and parameter names match without regard to case,
// and text before the first boundary or after the closing one is ignored.
TEST(FormParseMultipart, ReadsFieldsAndSkipsFilesAndUnnamedParts) {
  const std::string body = Crlf({
      "preamble text",
      "--XyZ",
      R"(Content-Disposition: form-data; name="clubid")",
      "",
      "12",
      "--XyZ",
      R"(Content-Disposition: form-data; name="upload"; filename="a.txt")",
      "Content-Type: text/plain",
      "",
      "file body",
      "--XyZ",
      "Content-Disposition: form-data",
      "",
      "no name",
      "--XyZ",
      R"(Content-Disposition: attachment; name="att")",
      "",
      "not form-data",
      "--XyZ",
      R"(content-disposition: FORM-DATA; NAME=ban_reason)",
      "",
      "line one",
      "line two --XyZ and --XyZ-x",
      "--XyZx is data too",
      "--XyZ  ",  // transport padding after the boundary
      R"(Content-Disposition: form-data; name="clubid")",
      "",
      "13",
      "--XyZ",
      R"(Content-Disposition: form-data; name="empty")",
      "",
      "",
      "--XyZ",
      R"(Content-Disposition: form-data; name="blankfile"; filename="")",
      "",
      "kept",
      "--XyZ",
      R"(Content-Disposition: form-data; name="ext"; filename*=UTF-8''%E4%B8%AD.txt)",
      "",
      "extended file name",
      "--XyZ--",
      "epilogue",
  });
  Values v;
  ASSERT_FALSE(ParseMultipart(kType, body, v)) << body;
  // The line end before a boundary belongs to the boundary, so "12" comes without CRLF, while line
  // ends inside ban_reason stay. A boundary counts only at the start of a line and with nothing
  // but blanks after it, so "--XyZ-x" in mid-line and "--XyZx" are data.
  EXPECT_EQ(PairsOf(v),
            (Pairs{{"clubid", "12"},
                   {"ban_reason", "line one\r\nline two --XyZ and --XyZ-x\r\n--XyZx is data too"},
                   {"clubid", "13"},
                   {"empty", ""},
                   {"blankfile", "kept"}}));
  // Of the two clubid values, 12 and 13, Get returns the first.
  EXPECT_EQ(v.Get("clubid"), "12");
}

// Each row writes the same single field in another permitted way, so all must yield just k=v. In
// the quoted-printable row, =76 is the hex code of the letter v.
TEST(FormParseMultipart, AcceptsBoundaryForms) {
  const struct {
    std::string_view content_type;
    std::string body;
  } cases[] = {
      {R"(multipart/form-data; boundary="a b:c?")",
       Crlf({"--a b:c?", R"(Content-Disposition: form-data; name="k")", "", "v", "--a b:c?--"})},
      {"Multipart/Form-Data ; Boundary=XyZ ;",
       Crlf({"--XyZ", R"(Content-Disposition: form-data; name="k")", "", "v", "--XyZ--"})},
      // Lines ending in LF alone, when the first boundary line does.
      {kType, "--XyZ\nContent-Disposition: form-data; name=\"k\"\n\nv\n--XyZ--\n"},
      // The closing boundary at the very end, without a line end.
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--XyZ--"},
      // Folded header line; escaped quote in a quoted name.
      {kType,
       Crlf({"--XyZ", "Content-Disposition: form-data;", "\tname=\"k\"", "", "v", "--XyZ--"})},
      {kType, Crlf({"--XyZ", "Content-Disposition: form-data; name=\"k\" ; x=\"a\\\"b\"", "", "v",
                    "--XyZ--"})},
      // Quoted-printable part.
      {kType, Crlf({"--XyZ", R"(Content-Disposition: form-data; name="k")",
                    "Content-Transfer-Encoding: quoted-printable", "", "=76", "--XyZ--"})},
  };
  for (const auto& c : cases) {
    // A new Values for each row, so the one expected pair can only come from that row's body.
    Values v;
    const core::Error err = ParseMultipart(c.content_type, c.body, v);
    EXPECT_FALSE(err) << c.content_type << " " << c.body << ": " << err.Text();
    EXPECT_EQ(PairsOf(v), (Pairs{{"k", "v"}})) << c.body;
  }
}

TEST(FormParseMultipart, DecodesQuotedPrintable) {
  // Traced through: =3D becomes an equals sign, =E4=B8=AD the three UTF-8 bytes of one character,
  // and the two blanks at the line's end are dropped. The hard line end stays as CRLF, while the
  // equals sign ending "soft=" joins it to "break".
  const std::string body = Crlf({"--XyZ", R"(Content-Disposition: form-data; name="k")",
                                 "Content-Transfer-Encoding: Quoted-Printable", "",
                                 "a=3Db =E4=B8=AD  ", "soft=", "break", "--XyZ--"});
  Values v;
  ASSERT_FALSE(ParseMultipart(kType, body, v));
  EXPECT_EQ(v.Get("k"), "a=b 中\r\nsoftbreak");
}

TEST(FormParseMultipart, ZeroPartsIsAnEmptyForm) {
  Values v;
  // The closing boundary may be the first one met, which makes a valid form without values. A
  // wholly empty body is an error instead, as the table of broken bodies shows.
  EXPECT_FALSE(ParseMultipart(kType, "--XyZ--\r\n", v));
  EXPECT_TRUE(v.empty());
}

TEST(FormParseMultipart, RejectsBrokenBodies) {
  // One complete part ending in CRLF, so a row can append the next boundary line directly. With
  // "--XyZ--" added the body is well formed, which leaves the content type as the cause in rows
  // that vary only that.
  const std::string part = Crlf({"--XyZ", R"(Content-Disposition: form-data; name="k")", "", "v"});
  const struct {
    std::string_view name;
    std::string_view content_type;
    // The first boundary line settles the line ending for the whole body: after a CRLF start, a
    // later boundary ending in LF alone is rejected, although a body using LF throughout is
    // accepted.
    std::string body;
  } cases[] = {
      {"no boundary param", "multipart/form-data", part + "--XyZ--"},
      {"empty boundary", R"(multipart/form-data; boundary="")", part + "--XyZ--"},
      {"bad parameter", "multipart/form-data; boundary", part + "--XyZ--"},
      {"duplicate boundary", "multipart/form-data; boundary=a; boundary=b", part + "--XyZ--"},
      {"unterminated quote", R"(multipart/form-data; boundary="XyZ)", part + "--XyZ--"},
      {"not multipart", "text/plain; boundary=XyZ", part + "--XyZ--"},
      {"empty body", kType, ""},
      {"no boundary line", kType, "just text\r\n"},
      {"no closing boundary", kType, part},
      {"closing boundary cut short", kType, part + "--XyZ-"},
      {"boundary without line end", kType, part + "--XyZ"},
      {"junk after boundary", kType, part + "--XyZ junk\r\n"},
      {"LF boundary in a CRLF body", kType, part + "--XyZ\n" + part + "--XyZ--"},
      {"header line without colon", kType,
       Crlf({"--XyZ", "Content-Disposition form-data", "", "v", "--XyZ--"})},
      {"header key with blank", kType,
       Crlf({"--XyZ", "Content Disposition: form-data; name=k", "", "v", "--XyZ--"})},
      {"folded first header line", kType, Crlf({"--XyZ", " x: y", "", "v", "--XyZ--"})},
      {"header ends early", kType, "--XyZ\r\nContent-Disposition: form-data; name=k\r\n"},
      {"bad quoted-printable", kType,
       Crlf({"--XyZ", "Content-Disposition: form-data; name=k",
             "Content-Transfer-Encoding: quoted-printable", "", "=zz", "--XyZ--"})},
  };
  for (const auto& c : cases) {
    Values v;
    // Only the error is checked; nothing is promised here about values gathered before the
    // failure. The row's name is there to identify it in the output.
    EXPECT_TRUE(ParseMultipart(c.content_type, c.body, v)) << c.name;
  }
}

TEST(FormParseMultipart, BoundsPartsAndHeaders) {
  // Three identical parts show that the limit is inclusive: max_parts of 3 accepts them and 2
  // fails. Going over is an error, not a silent cut.
  std::string three;
  for (int i = 0; i < 3; ++i)
    three += Crlf({"--XyZ", "Content-Disposition: form-data; name=k", "", "v"});
  three += "--XyZ--";
  Values v;
  EXPECT_FALSE(ParseMultipart(kType, three, v, {.max_parts = 3}));
  EXPECT_TRUE(ParseMultipart(kType, three, v, {.max_parts = 2}));

  // The two header lines come to about 250 bytes, nearly all from the padding, which lies between
  // the limits of 100 and 400 tried below.
  const std::string long_header = Crlf({"--XyZ", "Content-Disposition: form-data; name=k",
                                        "X-Pad: " + std::string(200, 'p'), "", "v", "--XyZ--"});
  EXPECT_FALSE(ParseMultipart(kType, long_header, v, {.max_part_header_bytes = 400}));
  EXPECT_TRUE(ParseMultipart(kType, long_header, v, {.max_part_header_bytes = 100}));

  // Five short header lines against a limit of four: the count is bounded separately from the
  // bytes, so many tiny headers fail too.
  std::string many = "--XyZ\r\n";
  for (int i = 0; i < 5; ++i) many += "X-A: b\r\n";
  many += "\r\nv\r\n--XyZ--";
  EXPECT_TRUE(ParseMultipart(kType, many, v, {.max_part_headers = 4}));
}

}  // namespace
}  // namespace form
