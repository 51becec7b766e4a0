// Binding into records: number widths and signs, empty texts, required fields, sources chosen
// by content type, the body-form-only mode, and JSON kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/text.h"
#include "form/form.h"

namespace form {
namespace {

// These tests bind form text, whole requests and JSON bodies into two small records and check
// either the error or the bound values. A record lists its members in a static tuple called
// fields, giving each a name, a member pointer and, where it can be bound, a key. Form rows are
// first parsed into Values and then bound, request rows go through Bind, which picks its sources
// by content type and mode, and JSON rows go straight to BindJson. Each table row starts from a
// new record, and calls that reuse one reset it, so no value carries over.
struct Kinds {
  int8_t I8 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  bool Flag = false;
  double Ratio = 0;
  std::string Text;
  // Declared with a name but no key, so input cannot reach it: the row with Unkeyed=5 still
  // expects 0 here.
  int64_t Unkeyed = 0;
  static constexpr auto fields = std::tuple{
      core::Field{"I8", &Kinds::I8, "i8"},       core::Field{"I32", &Kinds::I32, "i32"},
      core::Field{"I64", &Kinds::I64, "i64"},    core::Field{"U8", &Kinds::U8, "u8"},
      core::Field{"U32", &Kinds::U32, "u32"},    core::Field{"U64", &Kinds::U64, "u64"},
      core::Field{"Flag", &Kinds::Flag, "flag"}, core::Field{"Ratio", &Kinds::Ratio, "ratio"},
      core::Field{"Text", &Kinds::Text, "text"}, core::Field{"Unkeyed", &Kinds::Unkeyed}};
};

// The shape of the settings requests: required number and text, an optional text.
struct RegionReq {
  // Being required, this must end up nonzero: 0, an empty text and a missing key all fail, while
  // -3 passes.
  int64_t ClubID = 0;
  std::string Region;
  std::string Note;
  static constexpr auto fields =
      std::tuple{core::Field{"ClubID", &RegionReq::ClubID, "clubid", core::kRequired},
                 core::Field{"Region", &RegionReq::Region, "region", core::kRequired},
                 core::Field{"Note", &RegionReq::Note, "note"}};
};

// Parses and then binds, returning the first error, so a row that must fail may do so in either
// step. The nullptr means that only the values parsed here take part.
core::Error BindText(std::string_view query, Kinds& out) {
  Values v;
  if (auto err = ParseQuery(query, v)) return err;
  return BindForm(v, nullptr, out);
}

// Rows sit on both sides of each limit, for example 127 and -128 fit an int8_t while 128 and -129
// fail. An empty text leaves a field at its zero value instead of failing, and leading zeros are
// read as decimal, so 007 gives 7.
TEST(FormBindForm, NumbersFitTheirWidthAndSign) {
  const struct {
    // Still URL-encoded: a bare plus decodes to a space, as text=a+b giving "a b" shows. A row
    // that needs a real plus sign therefore writes %2B, and i64=+ tests a lone blank.
    std::string_view form;
    const char* want;  // %+v of the bound record; nullptr: binding fails
  } cases[] = {
      {"i8=127", "{I8:127 I32:0 I64:0 U8:0 U32:0 U64:0 Flag:false Ratio:0 Text: Unkeyed:0}"},
      {"i8=-128&i32=%2B5&u8=255",
       "{I8:-128 I32:5 I64:0 U8:255 U32:0 U64:0 Flag:false Ratio:0 Text: Unkeyed:0}"},
      {"i64=9223372036854775807&u64=18446744073709551615",
       "{I8:0 I32:0 I64:9223372036854775807 U8:0 U32:0 U64:18446744073709551615 Flag:false "
       "Ratio:0 Text: Unkeyed:0}"},
      {"i64=-9223372036854775808&u32=4294967295&i32=007",
       "{I8:0 I32:7 I64:-9223372036854775808 U8:0 U32:4294967295 U64:0 Flag:false Ratio:0 Text: "
       "Unkeyed:0}"},
      {"i8=&u32=&flag=&ratio=&text=",
       "{I8:0 I32:0 I64:0 U8:0 U32:0 U64:0 Flag:false Ratio:0 Text: Unkeyed:0}"},
      {"flag=T&ratio=-1.5&text=a+b&Unkeyed=5",
       "{I8:0 I32:0 I64:0 U8:0 U32:0 U64:0 Flag:true Ratio:-1.5 Text:a b Unkeyed:0}"},
      {"i8=128", nullptr},
      {"i8=-129", nullptr},
      {"i32=2147483648", nullptr},
      {"i64=9223372036854775808", nullptr},
      {"i64=-9223372036854775809", nullptr},
      {"i64=99999999999999999999999", nullptr},
      {"u8=256", nullptr},
      {"u32=4294967296", nullptr},
      {"u64=18446744073709551616", nullptr},
      {"u32=%2B5", nullptr},  // a plus sign only for signed fields
      {"u32=-1", nullptr},
      {"u32=-0", nullptr},
      {"i64=12a", nullptr},
      {"i64=+", nullptr},
      {"i64=-", nullptr},
      {"i64=+-1", nullptr},
      {"i64=%201", nullptr},
      {"i64=1%20", nullptr},
      {"i64=0x10", nullptr},
      {"i64=1.5", nullptr},
      {"i64=1e3", nullptr},
      {"flag=yes", nullptr},
      {"ratio=abc", nullptr},
      {"ratio=1.5x", nullptr},
  };
  for (const auto& c : cases) {
    Kinds k;
    const core::Error err = BindText(c.form, k);
    // For a failing row only the error counts; what the record holds afterwards is not checked.
    if (c.want == nullptr) {
      EXPECT_TRUE(err) << c.form;
    } else {
      EXPECT_FALSE(err) << c.form << ": " << err.Text();
      // Comparing the whole printed record also catches a value that lands in the wrong field. A
      // new field in Kinds changes every expected text above.
      EXPECT_EQ(text::Sprintf("%+v", k), c.want) << c.form;
    }
  }
}

// Required is judged on the bound value, not on whether the key was sent: clubid=0 fails just like
// a missing clubid. The optional note may be empty.
TEST(FormBindForm, RequiredFieldsMustBeNonZeroOrNonEmpty) {
  const struct {
    std::string_view form;
    bool ok;
  } cases[] = {
      {"", false},
      {"clubid=0&region=x", false},
      {"clubid=&region=x", false},
      {"clubid=12", false},
      {"clubid=12&region=", false},
      {"clubid=12a&region=x", false},
      {"clubid=12&region=x", true},
      {"clubid=-3&region=x&note=", true},
  };
  for (const auto& c : cases) {
    Values v;
    // Parsing has to succeed, even for the empty text, so that a failure below can only come from
    // binding.
    ASSERT_FALSE(ParseQuery(c.form, v));
    RegionReq r;
    EXPECT_EQ(BindForm(v, nullptr, r).ok(), c.ok) << c.form;
  }
}

TEST(FormBind, UrlEncodedBodyComesBeforeTheQuery) {
  // The key clubid has three candidates: 12 and 14 in the body, 13 in the query. The first body
  // value wins, and the query only fills in region and note, which the body lacks.
  RequestForm req("application/x-www-form-urlencoded", "clubid=12&clubid=14",
                  "clubid=13&region=north&note=n");
  RegionReq r;
  ASSERT_FALSE(Bind(req, r));
  EXPECT_EQ(r.ClubID, 12);
  EXPECT_EQ(r.Region, "north");
  EXPECT_EQ(r.Note, "n");
}

TEST(FormBind, BodyFormModeNeverReadsTheQuery) {
  // The query would supply the missing region, and its bad escape would fail binding: neither
  // happens when only the body form may be read.
  RequestForm req("application/x-www-form-urlencoded", "clubid=12&region=south",
                  "region=north&note=injected");
  RegionReq r;
  ASSERT_FALSE(Bind(req, r, Sources::kBodyForm));
  EXPECT_EQ(r.Region, "south");
  EXPECT_EQ(r.Note, "");

  RequestForm missing("application/x-www-form-urlencoded", "clubid=12", "region=north");
  // The assignment r = {} clears the record before Bind runs and passes on r itself, so nothing
  // bound earlier can satisfy a required field. The same request is then bound again with the
  // query allowed, which supplies the region.
  EXPECT_TRUE(Bind(missing, r = {}, Sources::kBodyForm));
  EXPECT_FALSE(Bind(missing, r = {}, Sources::kAll));

  // With an empty content type the body is still read as a URL-encoded form, since both required
  // fields are found there.
  RequestForm bad_query("", "clubid=12&region=x", "q=%zz");
  EXPECT_FALSE(Bind(bad_query, r = {}, Sources::kBodyForm));
  EXPECT_TRUE(Bind(bad_query, r = {}, Sources::kAll));
}

TEST(FormBind, MalformedBodyFailsBinding) {
  RegionReq r;
  // The bad escape sits in z, a key the record does not have, yet it fails the whole body although
  // clubid and region are fine.
  RequestForm bad_escape("application/x-www-form-urlencoded", "clubid=12&region=x&z=%G1", "");
  EXPECT_TRUE(Bind(bad_escape, r));
  RequestForm no_boundary("multipart/form-data", "--x\r\n", "");
  EXPECT_TRUE(Bind(no_boundary, r = {}));
  EXPECT_TRUE(Bind(no_boundary, r = {}, Sources::kBodyForm));
}

TEST(FormBind, MultipartReadsItsPartsOnly) {
  // The region part carries a filename, which makes it a file and not a form value, so this body
  // alone lacks a required field.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"clubid\"\r\n\r\n12\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"region\"; filename=\"r.txt\"\r\n\r\nfile\r\n"
      "--b--\r\n";
  RegionReq r;
  RequestForm with_query("multipart/form-data; boundary=b", body, "region=north");
  EXPECT_TRUE(Bind(with_query, r));  // the region is only a file part and in the query
  // The record is filled in place, so a failed bind can leave some fields set. Callers must not
  // take an unchanged record for granted after an error.
  EXPECT_EQ(r.ClubID, 12);

  // Puts an ordinary region part in front. The closing boundary comes from body, so new parts can
  // only be added before it; the later file part of the same name does not replace "west".
  const std::string both =
      "--b\r\nContent-Disposition: form-data; name=\"region\"\r\n\r\nwest\r\n" + body;
  RequestForm form("multipart/form-data; boundary=b", both, "");
  ASSERT_FALSE(Bind(form, r = {}, Sources::kBodyForm));
  EXPECT_EQ(r.ClubID, 12);
  EXPECT_EQ(r.Region, "west");
  EXPECT_FALSE(Bind(form, r = {}));

  // The query is not read, but a malformed one fails binding as for any form body.
  RequestForm bad_query("multipart/form-data; boundary=b", both, "q=%zz");
  EXPECT_TRUE(Bind(bad_query, r = {}));
  // In body-form mode the query is not even parsed, so its bad escape does no harm.
  EXPECT_FALSE(Bind(bad_query, r = {}, Sources::kBodyForm));
}

// JSON kinds are strict: a number field takes only an integer literal in range, so 12.0 and 1e2
// fail even though their values are whole. When a key repeats, the last one wins, 13 over 12,
// whereas a form takes the first. Unknown keys are skipped, and null leaves a field empty, which
// is fine for note but fails for region.
TEST(FormBindJson, TakesNumbersForNumberFieldsAndTextsForTextFields) {
  const struct {
    std::string_view body;
    bool ok;
    // Failing rows leave this and region at their defaults, as both are compared only when ok is
    // true.
    int64_t club = 0;
    std::string_view region = {};
  } cases[] = {
      {R"({"clubid":12,"region":"north"})", true, 12, "north"},
      {" {\"region\":\"n\", \"clubid\":-7, \"other\":[1,{}]}\n", true, -7, "n"},
      {R"({"ClubID":12,"REGION":"n"})", true, 12, "n"},  // keys without regard to case
      {R"({"clubid":12,"clubid":13,"region":"n"})", true, 13, "n"},
      {R"({"clubid":12,"region":"n","note":null})", true, 12, "n"},
      {R"({"clubid":"12","region":"north"})", false},  // a JSON text for a number field
      {R"({"clubid":12.0,"region":"n"})", false},
      {R"({"clubid":1e2,"region":"n"})", false},
      {R"({"clubid":9223372036854775808,"region":"n"})", false},
      {R"({"clubid":true,"region":"n"})", false},
      {R"({"clubid":{},"region":"n"})", false},
      {R"({"clubid":12,"region":5})", false},     // a number for a text field
      {R"({"clubid":12,"region":null})", false},  // required, left empty
      {R"({"clubid":0,"region":"n"})", false},
      {R"({"region":"n"})", false},
      {"[]", false},
      {"12", false},
      {"null", false},
      {"", false},
      {"  ", false},
      {R"({"clubid":12,"region":"n"} trailing)", false},
      {R"({"clubid":12,)", false},
      {"{\"clubid\":12,\"region\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    RegionReq r;
    const core::Error err = BindJson(c.body, r);
    EXPECT_EQ(err.ok(), c.ok) << c.body << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(r.ClubID, c.club) << c.body;
      EXPECT_EQ(r.Region, c.region) << c.body;
    }
  }
}

// Kinds has no required fields, so a row fails only because of the value it carries. A whole
// number is fine for ratio, but a text is not, and flag takes true but not 1.
TEST(FormBindJson, NumberWidthsAndKinds) {
  const struct {
    std::string_view body;
    bool ok;
  } cases[] = {
      {R"({"i8":-128,"u8":255,"u64":18446744073709551615,"ratio":1,"flag":true})", true},
      {R"({"i8":128})", false},
      {R"({"u8":-1})", false},
      {R"({"u32":4294967296})", false},
      {R"({"ratio":"1.5"})", false},
      {R"({"flag":1})", false},
      {R"({"text":["a"]})", false},
  };
  for (const auto& c : cases) {
    Kinds k;
    EXPECT_EQ(BindJson(c.body, k).ok(), c.ok) << c.body;
  }
}

TEST(FormBind, JsonBodyBindsLikeTheFormButNotInBodyFormMode) {
  RegionReq r;
  // The charset parameter after the media type does not stop the body from being treated as JSON.
  RequestForm json("application/json; charset=utf-8", R"({"clubid":12,"region":"north"})",
                   "note=q");
  ASSERT_FALSE(Bind(json, r));
  EXPECT_EQ(r.ClubID, 12);
  EXPECT_EQ(r.Region, "north");
  EXPECT_EQ(r.Note, "");  // the query is not read for a JSON body
  // The same body that just bound is refused here, so a handler limited to body forms cannot be
  // fed JSON.
  EXPECT_TRUE(Bind(json, r = {}, Sources::kBodyForm));
}

}  // namespace
}  // namespace form
