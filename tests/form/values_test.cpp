// URL-encoded parsing, Values lookups and copies, query escaping and the sorted join.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "form/form.h"

namespace form {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies entries in iteration order, so a comparison covers order and repeats as well as content:
// "a=1&b=2&a=3" must give three pairs with the second a last. The strings own their bytes, so the
// result doesn't depend on v afterwards.
Pairs PairsOf(const Values& v) {
  Pairs out;
  for (const auto& e : v) out.emplace_back(e.key, e.value);
  return out;
}

TEST(FormQueryEscape, KeepsUnreservedAndEscapesEverythingElse) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"a b", "a+b"},
      {"*", "%2A"},
      {"~", "~"},
      {"AZaz09-_.", "AZaz09-_."},
      {"a+b", "a%2Bb"},
      {"&=?/:;@$,%#'!()", "%26%3D%3F%2F%3A%3B%40%24%2C%25%23%27%21%28%29"},
      {"中", "%E4%B8%AD"},
      {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  // A space is written as a plus, so a real plus has to become %2B or it would read back as a
  // space. Escaping goes byte by byte: 中 is three UTF-8 bytes and gives three escapes. The last
  // input needs its explicit length because it begins with a NUL, which would otherwise end the
  // text at once.
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

TEST(FormQueryUnescape, DecodesPlusAndHexAndReportsBadEscapes) {
  // Hex digits of either case are accepted, and the plus that %2B yields is not turned into a
  // space again.
  EXPECT_EQ(QueryUnescape("a+b%2a%2B%e4%b8%ad").value(), "a b*+中");
  const struct {
    std::string_view in, error;
  } bad[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"ab%", R"(invalid URL escape "%")"},
      {"%4", R"(invalid URL escape "%4")"},
      {"%4g12", R"(invalid URL escape "%4g")"},
  };
  // The error quotes at most three bytes from the percent sign, fewer if the input ends: "%4g12"
  // reports "%4g", "ab%" just "%".
  for (const auto& c : bad) {
    auto r = QueryUnescape(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(FormParseQuery, FollowsGoRules) {
  const struct {
    std::string_view in;
    Pairs want;
    bool error;
  } cases[] = {
      {"", {}, false},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, false},
      {"a&b=", {{"a", ""}, {"b", ""}}, false},
      {"&&a=1&", {{"a", "1"}}, false},
      {"a=b=c", {{"a", "b=c"}}, false},
      {"=v", {{"", "v"}}, false},
      {"k%20x=v+w%2B", {{"k x", "v w+"}}, false},
      {"ban_reason=%E4%B8%AD*~", {{"ban_reason", "中*~"}}, false},
      // A bad piece is left out, the rest is kept, and the failure reported.
      {"a=%zz&b=2", {{"b", "2"}}, true},
      {"a%=1&b=2", {{"b", "2"}}, true},
      {"a=1;b=2&c=3", {{"c", "3"}}, true},
  };
  // Both the error and the pairs are checked for every case, because v is filled even when parsing
  // fails. A piece splits at its first equals sign, so "a=b=c" gives the value "b=c", and a
  // semicolon spoils its whole piece: "a=1;b=2&c=3" keeps only c.
  for (const auto& c : cases) {
    Values v;
    const core::Error err = ParseQuery(c.in, v);
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.in << ": " << err.Text();
    EXPECT_EQ(PairsOf(v), c.want) << c.in;
  }
}

TEST(FormParseQuery, BoundsTheFieldCount) {
  Values v;
  // The limit is inclusive: two fields pass with max_fields 2, a third is an error.
  EXPECT_FALSE(ParseQuery("a&b", v, {.max_fields = 2}));
  EXPECT_TRUE(ParseQuery("a&b&c", v, {.max_fields = 2}));
}

TEST(FormValues, FirstValueWinsAndAllAreKept) {
  Values v;
  ASSERT_FALSE(ParseQuery("clubid=12&x=&clubid=13", v));
  EXPECT_EQ(v.Get("clubid"), "12");
  EXPECT_THAT(v.All("clubid"), testing::ElementsAre("12", "13"));
  EXPECT_TRUE(v.Has("x"));
  // Find tells a present but empty value from a missing key; Get returns an empty text for both.
  EXPECT_EQ(v.Find("x"), std::optional<std::string_view>(""));
  EXPECT_FALSE(v.Has("y"));
  EXPECT_EQ(v.Get("y"), "");
}

TEST(FormValues, CopyOwnsItsTexts) {
  // Held on the heap so that the input can be destroyed before the values are read. Here b needs
  // unescaping while a and c don't, so both sorts of text are covered.
  auto source = std::make_unique<std::string>("a=1&b=x%20y&c");
  Values parsed;
  ASSERT_FALSE(ParseQuery(*source, parsed));
  Values copy = parsed;
  Values assigned;
  // Starts non-empty so that the assignment has to replace the old entry; appending would leave
  // "old" in the result.
  assigned.Add("old", "value");
  assigned = copy;
  // Overwrites the bytes in place before freeing them, so a value still pointing into the input
  // would show '#' characters.
  source->assign(source->size(), '#');
  source.reset();
  parsed = Values();
  const Pairs want = {{"a", "1"}, {"b", "x y"}, {"c", ""}};
  EXPECT_EQ(PairsOf(copy), want);
  EXPECT_EQ(PairsOf(assigned), want);
  Values moved = std::move(copy);
  EXPECT_EQ(PairsOf(moved), want);
}

TEST(FormJoinEscaped, SortsKeysEscapesFirstValuesAndLeavesOutTheExcludedKey) {
  const struct {
    std::string_view form, want;
  } cases[] = {
      {"clubid=12&ban_reason=a+b&sign=XYZ", "ban_reason=a+b&clubid=12"},
      {"sign=abc", ""},
      {"", ""},
      {"a=%2A&b=~&c=%E4%B8%AD", "a=%2A&b=~&c=%E4%B8%AD"},
      {"k=1&k=2", "k=1"},
      {"token=t&b=1&z=", "b=1&token=t&z="},
      {"k%2A=v", "k*=v"},              // keys go unescaped
      {"b=1&B=2&a=3", "B=2&a=3&b=1"},  // byte order
  };
  for (const auto& c : cases) {
    Values v;
    ASSERT_FALSE(ParseQuery(c.form, v));
    // Values are unescaped by the parser and escaped again here: "a+b" is held as "a b" and comes
    // out as "a+b". In byte order capitals sort before small letters, hence B, a, b.
    EXPECT_EQ(JoinEscaped(v, "sign"), c.want) << c.form;
  }
}

TEST(FormBodyKindOf, ChoosesByMediaType) {
  EXPECT_EQ(BodyKindOf("application/json"), BodyKind::kJson);
  EXPECT_EQ(BodyKindOf("Application/JSON; charset=utf-8"), BodyKind::kJson);
  EXPECT_EQ(BodyKindOf("multipart/form-data; boundary=x"), BodyKind::kMultipart);
  EXPECT_EQ(BodyKindOf("application/x-www-form-urlencoded"), BodyKind::kUrlEncoded);
  EXPECT_EQ(BodyKindOf(""), BodyKind::kUrlEncoded);
  EXPECT_EQ(BodyKindOf("text/plain"), BodyKind::kUrlEncoded);
  // The whole media type has to match, ignoring case and parameters; a longer name such as this
  // one falls back to URL-encoded, as an empty or unknown type does.
  EXPECT_EQ(BodyKindOf("application/jsonx"), BodyKind::kUrlEncoded);
}

TEST(FormRequestForm, ParsesBodyAndQueryApart) {
  RequestForm r("application/x-www-form-urlencoded", "a=1&a=2", "a=3&q=%zz");
  EXPECT_FALSE(r.BodyFormError());
  EXPECT_THAT(r.BodyForm().All("a"), testing::ElementsAre("1", "2"));
  EXPECT_TRUE(r.QueryFormError());
  // The good piece of a failed query stays readable, and the query's failure leaves the body's
  // result alone.
  EXPECT_EQ(r.QueryForm().Get("a"), "3");

  RequestForm json("application/json", R"({"a":1})", "");
  EXPECT_FALSE(json.BodyFormError());
  // Read as URL-encoded, this body would give one key without a value, so an empty form shows that
  // a JSON body is not parsed as fields.
  EXPECT_TRUE(json.BodyForm().empty());
}

}  // namespace
}  // namespace form
