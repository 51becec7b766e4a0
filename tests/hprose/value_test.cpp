// The Hprose writer and reader against the peer's recorded single-value vectors, and the reader's
// behaviour on truncated, corrupt and hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "clients/hprose/hprose.h"
#include "core/text.h"
#include "vectors.h"

namespace {

using hprose::Kind;
using hprose::Unserialize;
using hprose::Value;
using namespace hprose_test;

// Both infinities in the tables come from this one constant, -kInf being the other. The reader
// also yields them for doubles out of range, such as `d1e400;`.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every row of the writer table: what we build for the row's value, and what reading either
// recorded form gives back (the value itself unless stated). nullopt: not expressible in our
// value model (the self-containing list).
struct WriterRow {
  std::optional<Value> value;
  // Set only for the empty string, which is built as "" but whose recorded forms both read as
  // Value::Empty(). When it is unset, the test compares with `value` instead.
  std::optional<Value> read_back;
};

// Keys must equal the vectors' names exactly. A vector with no row here fails the test, but a row
// here that no vector names goes unnoticed, because the test walks the vectors and not this table.
const std::map<std::string, WriterRow>& WriterRows() {
  // The second `{}` in a row leaves read_back unset. Strings that hold a NUL are built with an
  // explicit length, since a plain literal would stop at it. Int32 min is spelt as a subtraction
  // because 2147483648 does not fit an int, and the "JS number" rows are doubles on purpose.
  static const std::map<std::string, WriterRow> rows = {
      {"int 0", {0, {}}},
      {"int 9", {9, {}}},
      {"int 10", {10, {}}},
      {"int -1", {-1, {}}},
      {"int32 max", {2147483647, {}}},
      {"int32 min", {-2147483647 - 1, {}}},
      {"2^31 (JS number)", {2147483648.0, {}}},
      {"-2^31-1", {-2147483649.0, {}}},
      {"2^53-1", {9007199254740991.0, {}}},
      {"-0", {0, {}}},
      {"1.5", {1.5, {}}},
      {"-0.1", {-0.1, {}}},
      {"0.1+0.2", {0.1 + 0.2, {}}},
      {"1e21", {1e21, {}}},
      {"1e-7", {1e-7, {}}},
      {"5e-324", {5e-324, {}}},
      {"max double", {std::numeric_limits<double>::max(), {}}},
      {"NaN", {std::numeric_limits<double>::quiet_NaN(), {}}},
      {"+Infinity", {kInf, {}}},
      {"-Infinity", {-kInf, {}}},
      {"true", {true, {}}},
      {"false", {false, {}}},
      {"null", {Value(), {}}},
      {"undefined", {Value(), {}}},
      {"empty string", {"", Value::Empty()}},
      {"\"A\"", {"A", {}}},
      {"\"Ab\"", {"Ab", {}}},
      {"\"½\" (2 UTF-8 bytes)", {"½", {}}},
      {"\"€\" (3 UTF-8 bytes)", {"€", {}}},
      {"\"\\u0000\"", {std::string(1, '\0'), {}}},
      {"\"a\\u0000b\"", {std::string("a\0b", 3), {}}},
      {"\"😀\" (surrogate pair)", {"😀", {}}},
      {"\"a😀\"", {"a😀", {}}},
      {"\"你好\"", {"你好", {}}},
      // U+D800 as UTF-8 bytes: the peer refuses a lone surrogate, so do we.
      {"lone surrogate \"\\uD800\"", {"\xED\xA0\x80", {}}},
      {"bytes 61 62 22 00", {Bin(std::string("ab\"\0", 4)), {}}},
      {"empty bytes", {Bin(""), {}}},
      {"date 2012-12-21 15:14:35 (TZ=UTC here)", {Date(2012, 12, 21, 15, 14, 35), {}}},
      {"date at midnight", {Date(2012, 12, 21), {}}},
      {"date with ms", {Date(2020, 1, 2, 3, 4, 5, 6000000), {}}},
      {"empty list", {L({}), {}}},
      {"[1,2,3]", {L({1, 2, 3}), {}}},
      {"[\"name\",\"sex\",\"sex\"]", {L({"name", "sex", "sex"}), {}}},
      {"same list twice", {L({L({1, 2}), L({1, 2})}), {}}},
      {"list containing itself", {std::nullopt, {}}},
      {"same date twice", {L({Date(2012, 12, 21, 1, 2, 3), Date(2012, 12, 21, 1, 2, 3)}), {}}},
      {"empty map", {M({}), {}}},
      {"{\"a\":1}", {M({{"a", 1}}), {}}},
      {"two maps {id,name}",
       {L({M({{"id", 1}, {"name", "alice"}}), M({{"id", 2}, {"name", "张三"}})}), {}}},
      {"two ClubMember objects",
       {L({O("ClubMember", {{"id", 1}, {"name", "alice"}}),
           O("ClubMember", {{"id", 2}, {"name", "张三"}})}),
        {}}},
      {"object, value equal to a field name",
       {L({O("ClubMember", {{"id", 1}, {"name", "name"}}),
           O("ClubMember", {{"id", 2}, {"name", "bob"}})}),
        {}}},
      {"1-char field name; value equal to field name", {O("K", {{"x", 1}, {"id", "id"}}), {}}},
      {"field name seen before as a value", {L({"id", O("K", {{"x", 1}, {"id", "id"}})}), {}}},
      {"same object twice",
       {L({O("K", {{"x", 1}, {"id", "id"}}), O("K", {{"x", 1}, {"id", "id"}})}), {}}},
      {"two objects, 1-char value",
       {L({O("K", {{"x", 1}, {"id", "id"}}), O("K", {{"x", 2}, {"id", "q"}})}), {}}},
      {"class with no fields", {O("E0", {}), {}}},
      {"non-ASCII class and field name", {O("类😀", {{"名", 1}}), {}}},
  };
  return rows;
}

// Our writer is simple-only: it must give the peer's "simple" bytes. Our reader must read both
// the "simple" and the "normal" (with references) bytes back to the same value.
TEST(HproseValueVectors, WriterMatchesPeerAndReaderReadsBothForms) {
  const auto vectors = LoadVectors("value-vectors.json");
  // With an empty array the loop below would check nothing and still pass.
  ASSERT_FALSE(vectors["writer"].empty());
  for (const auto& row : vectors["writer"]) {
    const std::string name = row["name"];
    SCOPED_TRACE(name);
    auto it = WriterRows().find(name);
    // An ASSERT leaves the whole test, not just this row, so later vectors stay unchecked until
    // this one has an expectation.
    ASSERT_NE(it, WriterRows().end()) << "vector without an expectation";
    const WriterRow& want = it->second;
    const auto& simple = row["simple"];
    const auto& normal = row["normal"];
    if (!want.value) {
      // Cannot be built here; its referencing form is a cycle, which the reader refuses.
      ASSERT_TRUE(simple.contains("error"));
      // Only the referencing form exists for this row. It is refused because the inner reference
      // names a list that is still open.
      auto r = Unserialize(FromHex(normal["hex"].get<std::string>()));
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find("cyclic reference"), std::string::npos) << r.error().Text();
      continue;
    }
    auto written = hprose::Serialize(*want.value);
    // The self-containing list has already been dealt with, so a peer error here has to be matched
    // by our own refusal, and for the text's encoding rather than for some other reason.
    if (simple.contains("error")) {
      ASSERT_FALSE(written.has_value());
      EXPECT_NE(written.error().Text().find("malformed UTF-8"), std::string::npos);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result here or in the similar checks below.
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    // A mismatch in the bytes does not stop the row: the recorded forms are read next in any case,
    // so one run shows whether the writer, the reader or both are wrong.
    EXPECT_EQ(*written, FromHex(simple["hex"].get<std::string>()));
    const Value& back = want.read_back ? *want.read_back : *want.value;
    // Pointers let the loop visit both JSON nodes without copying them. The forms may differ in
    // bytes, for instance where `normal` has a reference, but must give equal values.
    for (const auto* form : {&simple, &normal}) {
      auto r = Unserialize(FromHex((*form)["hex"].get<std::string>()));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, back) << r->DebugString() << " vs " << back.DebugString();
    }
  }
}

// The peer's reader on chosen inputs, and ours. Where the peer yields something broken (a lone
// surrogate, `undefined` for a bad reference, a cycle) we refuse with a clear error instead.
struct ReaderRow {
  // Unset when our reader must refuse the input, and then `error` has to be filled in. An empty
  // `error` would match any message.
  std::optional<Value> value;
  std::string error;  // part of our error text when value is nullopt
};

const std::map<std::string, ReaderRow>& ReaderRows() {
  // References count from the outermost value. In `a2{s3"abc"r1;}` the list is 0 and the string is
  // 1, so r1 repeats "abc", while r0 names the list that is still open. That tag follows `a2{` (3
  // bytes) and `s3"abc"` (7 bytes), hence offset 10. String lengths count UTF-16 units, so 😀 needs
  // `s2`, and `s1` would cut it in half.
  static const std::map<std::string, ReaderRow> rows = {
      {"l1234567890123456789;", {int64_t{1234567890123456789}, ""}},
      {"l-5;", {-5, ""}},
      {"i+5;", {5, ""}},
      {"d1E3;", {1000.0, ""}},
      {"d1e-3;", {0.001, ""}},
      {"d.5;", {0.5, ""}},
      {"s2\"😀\"", {"😀", ""}},
      {"s1\"😀\"", {std::nullopt, "string length splits a surrogate pair"}},
      {"u€", {"€", ""}},
      {"s\"\"", {"", ""}},
      {"D20200102;", {Date(2020, 1, 2), ""}},
      {"D20200102Z", {Date(2020, 1, 2, 0, 0, 0, 0, true), ""}},
      {"T030405;", {Date(0, 0, 0, 3, 4, 5), ""}},
      {"T030405.123456Z", {Date(0, 0, 0, 3, 4, 5, 123456000, true), ""}},
      {"D20200102T030405.123456789Z", {Date(2020, 1, 2, 3, 4, 5, 123456789, true), ""}},
      {"g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6}",
       {Guid("AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6"), ""}},
      {"a2{s3\"abc\"r1;}", {L({"abc", "abc"}), ""}},
      {"a2{s3\"abc\"r0;}", {std::nullopt, "cyclic reference at offset 10"}},
      {"c1\"Z\"1{s1\"f\"}o0{r1;}", {std::nullopt, "cyclic reference"}},
      {"a2{s2\"id\"c1\"Z\"1{r1;}o0{5}}", {L({"id", O("Z", {{"id", 5}})}), ""}},
      {"c1\"Z\"1{ux}o0{5}", {O("Z", {{"x", 5}}), ""}},
      {"c1\"Z\"0{}o0{}", {O("Z", {}), ""}},
      {"c1\"Z\"{}o0{}", {O("Z", {}), ""}},
      {"a2{c1\"Z\"1{s1\"f\"}o0{1}c1\"Y\"1{s1\"g\"}o1{2}}",
       {L({O("Z", {{"f", 1}}), O("Y", {{"g", 2}})}), ""}},
      {"o0{1}", {std::nullopt, "object of an undefined class at offset 0"}},
      {"r0;", {std::nullopt, "reference to an unknown index at offset 0"}},
      {"a1{r5;}", {std::nullopt, "reference to an unknown index at offset 3"}},
      // The peer reads four octets and ignores the missing closing quote.
      {"b4\"ab\"\"", {std::nullopt, "bytes length exceeds the input"}},
  };
  return rows;
}

// The inputs are stored as plain text rather than hex, so the same string is the table key, the
// trace label and what the reader gets.
TEST(HproseValueVectors, ReaderMatchesPeerOrRefusesWhatPeerGetsWrong) {
  const auto vectors = LoadVectors("value-vectors.json");
  ASSERT_FALSE(vectors["reader"].empty());
  for (const auto& row : vectors["reader"]) {
    const std::string input = row["input"];
    SCOPED_TRACE(input);
    auto it = ReaderRows().find(input);
    ASSERT_NE(it, ReaderRows().end()) << "vector without an expectation";
    auto r = Unserialize(input);
    // This holds in one direction only: what the peer refuses we must refuse too, but a row may
    // expect our refusal where the peer returned something.
    if (row["result"].contains("error")) {
      ASSERT_FALSE(it->second.value) << "the peer refuses it";
    }
    if (it->second.value) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, *it->second.value) << r->DebugString();
    } else {
      ASSERT_FALSE(r.has_value()) << r->DebugString();
      EXPECT_NE(r.error().Text().find(it->second.error), std::string::npos) << r.error().Text();
    }
  }
}

// Values whose encodings feed the truncation and corruption checks: one of every kind.
std::vector<std::string> Representative() {
  std::vector<std::string> out;
  const auto vectors = LoadVectors("value-vectors.json");
  for (const auto& row : vectors["writer"]) {
    if (row["simple"].contains("error")) continue;  // the lone surrogate, the cycle
    for (const char* form : {"simple", "normal"}) {
      if (row[form].contains("hex")) out.push_back(FromHex(row[form]["hex"].get<std::string>()));
    }
  }
  using namespace std::string_literals;
  // Adds what the recorded rows lack, such as an integer beyond 64 bits, a GUID and a time in UTC.
  // The bytes value holds a NUL and a quote, so its end can be found only from its length. The `s`
  // suffix keeps the text beyond that NUL.
  out.push_back(
      "a7{l-12345678901234567890;g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6}T235959.123456Z"
      "D20501228T134359.324543123;b3\"\0\"z\"m1{ne}a{}}"s);
  return out;
}

// No valid encoding may begin with another complete one, so input cut off at any point is noticed.
// Numbers of several digits meet this through their closing `;`: `i10` alone is not a value.
TEST(HproseReader, EveryProperPrefixIsAnError) {
  for (const std::string& full : Representative()) {
    // The full text has to read first, or errors on its prefixes would prove nothing.
    ASSERT_TRUE(Unserialize(full).has_value()) << full;
    for (std::size_t n = 0; n < full.size(); ++n) {
      // The view is cut without copying, so the real continuation still lies in memory right
      // behind it. A reader that looked past the end of its view would find valid data there and
      // be caught by the check below.
      auto r = Unserialize(std::string_view(full).substr(0, n));
      ASSERT_FALSE(r.has_value()) << "prefix " << n << " of " << full << " read as "
                                  << r->DebugString();
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(r.error().Text().rfind("hprose: ", 0), 0u) << r.error().Text();
    }
  }
}

// Changing any one byte of a valid encoding to any other byte never crashes, and whatever the
// reader accepts is a value our writer can write, and that reads back to the same writing.
TEST(HproseReader, SingleCorruptBytesAreRefusedOrReadConsistently) {
  // The samples cover a class with two objects, references and the scalar forms. In the second,
  // the list is 0, the first map 1, "id" 2 and "name" 3, so r2 and r3 repeat the keys. The third
  // holds a NUL, so its length of 50 bytes is given explicitly and must be updated if the text
  // changes.
  const std::vector<std::string> samples = {
      "a2{c10\"ClubMember\"2{s2\"id\"s4\"name\"}o0{1s5\"alice\"}o0{2s2\"张三\"}}",
      "a2{m2{s2\"id\"1s4\"name\"s5\"alice\"}m2{r2;2r3;s2\"张三\"}}",
      std::string("a4{s3\"a😀\"b4\"ab\"\0\"D20200102T030405.006;d-1.5E3;}", 50),
  };
  // Taken by value because the loop edits the text in place.
  for (std::string sample : samples) {
    ASSERT_TRUE(Unserialize(sample).has_value()) << sample;
    for (std::size_t i = 0; i < sample.size(); ++i) {
      const char saved = sample[i];
      // An int counter is needed, as a char could never reach 256 and the loop would not end. Each
      // position gets the 255 other byte values, so the 50-byte sample alone gives 12750 inputs.
      for (int b = 0; b < 256; ++b) {
        if (static_cast<char>(b) == saved) continue;
        sample[i] = static_cast<char>(b);
        auto r = Unserialize(sample);
        if (!r) {
          EXPECT_EQ(r.error().Text().rfind("hprose: ", 0), 0u) << r.error().Text();
          continue;
        }
        // The accepted text may use references or a lenient spelling, so it is not compared with
        // the input. Our own writing of the value becomes the yardstick, and reading and writing
        // it once more must not change it.
        auto again = hprose::Serialize(*r);
        ASSERT_TRUE(again.has_value()) << again.error().Text();
        auto back = Unserialize(*again);
        ASSERT_TRUE(back.has_value()) << back.error().Text();
        EXPECT_EQ(hprose::Serialize(*back).value(), *again);  // `s""` may come back as `e`
      }
      // Put back before moving on, so that exactly one byte differs from the sample at any time.
      sample[i] = saved;
    }
  }
}

TEST(HproseReader, RefusesMalformedInputWithTheReason) {
  // The literal with \xFF is split before the `b` because a hex escape takes in every hex digit
  // that follows, and `b` is one. In `s2"abc"` the closing quote is due after two units, at offset
  // 5, where `c` stands. In `a2{a{}c1"K"1{r1;}o0{1}}` index 1 is the inner list, so the field name
  // is not a string.
  const struct {
    std::string input;
    // Any part of the message will do. The offset is included only in the cases that pin it down.
    std::string error;
  } cases[] = {
      {"", "unexpected end of input at offset 0"},
      {"x", "unexpected tag at offset 0"},
      {"12", "data after the value at offset 1"},
      {"s5\"abc\"", "string length exceeds the input"},
      {"s2\"abc\"", "expected '\"' at offset 5"},
      {"s3\"a\xFF"
       "b\"",
       "malformed UTF-8 at offset 4"},
      {"s2\"\xC0\xAF\"", "malformed UTF-8"},      // overlong
      {"s1\"\xED\xB0\x80\"", "malformed UTF-8"},  // encoded surrogate
      {"u\xF0\x9F\x98\x80", "character outside the BMP"},
      {"s02\"ab\"", "leading zero"},
      {"a99999999999{}", "number too large"},
      {"a2147483647{}", "list count exceeds the input"},
      {"a2{1}", "list count exceeds the input"},
      {"m1{1}", "map count exceeds the input"},
      {"b10\"ab\"", "bytes length exceeds the input"},
      {"c1\"K\"2147483647{}", "class field count exceeds the input"},
      {"i9223372036854775808;", "integer out of range"},
      {"i05;", "leading zero"},
      {"i;", "expected digits"},
      {"d1e;", "malformed double"},
      {"dinf;", "malformed double"},
      {"d;", "malformed double"},
      {"I0", "expected '+' or '-'"},
      {"D20121321;", "date out of range"},
      {"D20121200;", "date out of range"},
      {"D20121221T240000;", "time out of range"},
      {"T120000.12;", "3, 6 or 9 digits"},
      {"D20121221X", "expected ';' or 'Z'"},
      {"g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569BX}", "malformed GUID"},
      {"g{AFA7F4B1}", "GUID cut short"},
      {"c1\"K\"1{i5;}o0{1}", "class field name is not a string"},
      {"a2{a{}c1\"K\"1{r1;}o0{1}}", "class field name is not a string"},
      {"o0{}", "object of an undefined class"},
      {"c1\"K\"1{s1\"f\"}o0{}", "unexpected tag"},
      {"c1\"K\"1{s1\"f\"}o1{1}", "object of an undefined class"},
      {"a1{r0;}", "cyclic reference"},
      {"m1{uar0;}", "cyclic reference"},
  };
  // Counts such as 2147483647 must be refused against the bytes that remain, not tried: a value
  // takes at least one byte, so `1}` cannot hold two items.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = Unserialize(c.input);
    ASSERT_FALSE(r.has_value()) << r->DebugString();
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

TEST(HproseReader, AcceptsTheLenientFormsPeersWrite) {
  // An integer's tag does not fix its range here: `i-2147483649;` gives a 64-bit value, and `l`
  // turns into BigInt once 64 bits are too few. Doubles out of range become an infinity or zero
  // instead of an error.
  const struct {
    std::string input;
    Value want;
  } cases[] = {
      {"a0{}", L({})},
      {"m0{}", M({})},
      {"b\"\"", Bin("")},
      {"i-0;", 0},
      {"i--5;", 5},
      {"i-2147483649;", int64_t{-2147483649}},
      {"l-9223372036854775808;", std::numeric_limits<int64_t>::min()},
      {"l99999999999999999999;", hprose::BigInt{"99999999999999999999"}},
      {"l-99999999999999999999;", hprose::BigInt{"-99999999999999999999"}},
      {"d1e+21;", 1e21},
      {"d-1.45E23;", -1.45e23},
      {"d1e400;", kInf},
      {"d-1e400;", -kInf},
      {"d1e-400;", 0.0},
      {"g{afa7f4b1-a64d-46fa-886f-ed7fbce569b6}", Guid("AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6")},
      {"m1{1s1\"x\"}", M({{1, "x"}})},
      // The class name and the string lengths count UTF-16 units, and a text may hold '"'.
      {"c3\"类😀\"1{s1\"名\"}o0{s3\"a\"b\"}", O("类😀", {{"名", "a\"b"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = Unserialize(c.input);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want) << r->DebugString();
  }
}

TEST(HproseReader, BoundsNestingDepth) {
  // Wraps the digit 1 in `depth` one-item lists: nested(2) is `a1{a1{1}}`.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "a1{";
    s += '1';
    s.append(depth, '}');
    return s;
  };
  EXPECT_TRUE(Unserialize(nested(100)).has_value());
  // One level more than the depth just accepted, so the two checks together fix the limit at
  // exactly 100 lists.
  auto r = Unserialize(nested(101));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("nesting too deep"), std::string::npos);
  EXPECT_FALSE(Unserialize(nested(100000)).has_value());  // and no stack overflow
}

// Each reference copies what it names; a few hundred bytes doubling at every level must hit the
// size bound instead of expanding to gigabytes.
TEST(HproseReader, BoundsTheExpansionOfReferences) {
  // The outer list is index 0 and the list of four ones is index 1.
  std::string s = "a40{a4{1111}";
  for (int i = 1; i < 40; ++i) {
    // Each new list takes the next index and names the one before it twice, so the ones double
    // each time: 4, 8, 16 and so on. After 39 rounds the last list would stand for 4 * 2^39 ones,
    // from fewer than 500 bytes of input.
    s += "a2{r" + std::to_string(i) + ";r" + std::to_string(i) + ";}";
  }
  s += '}';
  auto r = Unserialize(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("exceeds the size limit"), std::string::npos) << r.error().Text();

  // The bound is the option's; a small value of the same shape stays within it.
  hprose::ReaderOptions small;
  small.max_size = 4096;
  // The three lists expand to 4, 8 and 16 ones, 28 in all, which is far below 4096.
  EXPECT_TRUE(Unserialize("a3{a4{1111}a2{r1;r1;}a2{r2;r2;}}", small).has_value());
  // The bound covers plain data as well: this text has no reference at all and is refused for its
  // own 5000 characters.
  EXPECT_FALSE(Unserialize(std::string("s5000\"") + std::string(5000, 'x') + "\"", small));
}

// The expected text is exact, because a reader would also accept longer spellings and reading back
// alone would not notice them.
TEST(HproseWriter, WritesEveryKindInItsShortestForm) {
  const struct {
    Value value;
    // 2147483648 is one past int32, so it takes `l`. A double keeps its `d` even when whole. 1e20
    // and 1.5e-6 are written out in digits, -2.5e-7 with an exponent. A fraction takes six digits
    // for 5000 ns and nine for 324543123 ns. A class is identified by name and fields together: K
    // with field b gets a second definition, and the third object reuses `o0`.
    std::string want;
  } cases[] = {
      {int64_t{2147483648}, "l2147483648;"},
      {int64_t{-2147483649}, "l-2147483649;"},
      {std::numeric_limits<uint64_t>::max(), "l18446744073709551615;"},
      {hprose::BigInt{"-99999999999999999999"}, "l-99999999999999999999;"},
      {100.0, "d100;"},
      {1e20, "d100000000000000000000;"},
      {1.5e-6, "d0.0000015;"},
      {-2.5e-7, "d-2.5e-7;"},
      {Value::Empty(), "e"},
      {"😀😀", "s4\"😀😀\""},
      {Date(0, 0, 0, 12, 0, 0, 5000, true), "T120000.000005Z"},
      {Date(2050, 12, 28, 13, 43, 59, 324543123), "D20501228T134359.324543123;"},
      {Date(2012, 12, 25, 0, 0, 0, 0, true), "D20121225Z"},
      {Guid("afa7f4b1-a64d-46fa-886f-ed7fbce569b6"), "g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6}"},
      {O("", {{"", 1}}), "c\"\"1{s\"\"}o0{1}"},
      {L({O("K", {{"a", 1}}), O("K", {{"b", 2}}), O("K", {{"a", 3}})}),
       "a3{c1\"K\"1{s1\"a\"}o0{1}c1\"K\"1{s1\"b\"}o1{2}o0{3}}"},
  };
  for (const auto& c : cases) {
    auto w = hprose::Serialize(c.value);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    EXPECT_EQ(*w, c.want);
    auto back = Unserialize(*w);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // The reader has to arrive at an equal value, not merely a similar one, so the kind chosen
    // when reading must agree with the one the value was built as.
    EXPECT_EQ(*back, c.value);
  }
}

TEST(HproseWriter, RefusesWhatCannotBeWritten) {
  // Bad text is tried as a value, a class name, a field name and deep inside a map in a list,
  // since a failure at any depth must fail the whole write. BigInt holds text, so its digits need
  // checking too. Leading zeros are refused on the reading side as well, as in `i05;`.
  const Value bad[] = {
      "a\xFF",
      "\xC0\x80",
      O("\xFF", {}),
      O("K", {{"\xFF", 1}}),
      L({1, M({{"k", "\xED\xA0\x80"}})}),
      Date(2012, 13, 1),
      Date(2012, 12, 21, 24, 0, 0),
      hprose::BigInt{"12a"},
      hprose::BigInt{"007"},
  };
  for (const Value& v : bad) {
    auto w = hprose::Serialize(v);
    EXPECT_FALSE(w.has_value()) << v.DebugString() << " written as " << *w;
  }
  // A refused value in a streaming write poisons the rest: nothing half-written follows.
  std::string out;
  // The writer appends to the caller's string, which therefore has to outlive it and can be
  // inspected after the error.
  hprose::Writer w(out);
  w.BeginList(2);
  w.WriteString("\xFF");
  w.WriteInt(5);
  w.End();
  EXPECT_TRUE(w.error());
  // Only the list's opening, written before the failure, is there. Had the later calls gone
  // through, the text would be `a2{5}`, a list with fewer items than it announces.
  EXPECT_EQ(out, "a2{");
}

TEST(HproseValue, AccessorsForClientCode) {
  const Value sms = M({{"success", true}, {"msg", "ok"}});
  // An ASSERT, because the next line dereferences the pointer. Find gives null for a key that is
  // absent.
  ASSERT_NE(sms.Find("success"), nullptr);
  EXPECT_TRUE(sms.Find("success")->AsBool());
  EXPECT_EQ(sms.Find("absent"), nullptr);
  EXPECT_EQ(sms.size(), 2u);
  const Value row = O("users", {{"id", "7"}, {"name", "x"}});
  EXPECT_EQ(row.Find("id")->AsString(), "7");
  // A double converts only if it is whole and within int64: 1.5 has a fraction, and 9.3e18 is
  // above the maximum of about 9.22e18. Text is not parsed, so "5" gives nothing.
  EXPECT_EQ(Value(2147483648.0).ToInt64(), 2147483648);
  EXPECT_EQ(Value(1.5).ToInt64(), std::nullopt);
  EXPECT_EQ(Value(9.3e18).ToInt64(), std::nullopt);
  EXPECT_EQ(Value(hprose::BigInt{"99999999999999999999"}).ToInt64(), std::nullopt);
  EXPECT_EQ(Value("5").ToInt64(), std::nullopt);
  EXPECT_TRUE(Value::Empty().is_text());
  EXPECT_EQ(Value::Empty().AsString(), "");
  // A map and an object with the same entries stay different values.
  EXPECT_NE(M({{"id", 1}}), O("", {{"id", 1}}));
}

// Go prints map keys in sorted order, so `id` comes first although `name` was added first. The
// object's class name is dropped, the text "7" has no quotes, null is `<nil>` and bytes appear as
// decimal numbers.
TEST(HproseValue, PrintsAsGoPrintsTheDecodedValue) {
  const Value v = L({M({{"name", "b"}, {"id", 1}}), O("users", {{"name", "a"}, {"id", "7"}}),
                     Value(), 1.5, Bin("ab"), true});
  EXPECT_EQ(text::Sprintf("UserInfo2:%v", v),
            "UserInfo2:[map[id:1 name:b] map[id:7 name:a] <nil> 1.5 [97 98] true]");
}

}  // namespace
