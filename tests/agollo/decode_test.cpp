/*
 * Turns YAML and JSON text into C++ records in two steps and checks both: a parser builds a
 * generic value, then Decode walks the record's `fields` tuple and fills the members whose keys it
 * finds. Both steps report errors as returned values, and both may leave usable results behind a
 * failure, which several tests rely on. The namespace tests put a third function in front,
 * NamespaceDocument, which builds the value from a set of namespaces or returns nothing to decode.
 * The last test feeds the parsers documents whose expansion or nesting is out of proportion to
 * their length.
 */
#include "agollo/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// A nested record, used inline, behind a pointer, in a list and as a map value. Each Field gives
// the member's name, its pointer and its document key; the decoding tag selects which of the two
// strings is matched.
struct Leaf {
  std::string Name;
  int32_t Small = 0;
  static constexpr auto fields = std::tuple{core::Field{"Name", &Leaf::Name, "name"},
                                            core::Field{"Small", &Leaf::Small, "small"}};
};

// One member for each kind of target the decoder handles. The scalars start at zero or false, so a
// field that was skipped can be told from one that was filled with the non-zero values used below.
struct Rec {
  int64_t I64 = 0;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  bool Flag = false;
  double Ratio = 0;
  std::string Text;
  std::vector<std::string> List;
  std::map<uint32_t, int64_t> Mount;
  std::map<std::string, Leaf> Named;
  Leaf Inline;
  // Stays null unless the document has a map for it, so a test can tell a missing section from an
  // empty one. The pointee is const: the decoder has to build the Leaf before it stores the
  // pointer.
  std::shared_ptr<const Leaf> Section;
  std::vector<Leaf> Leaves;
  static constexpr auto fields = std::tuple{core::Field{"I64", &Rec::I64, "i64"},
                                            core::Field{"I8", &Rec::I8, "i8"},
                                            core::Field{"U16", &Rec::U16, "u16"},
                                            core::Field{"Flag", &Rec::Flag, "flag"},
                                            core::Field{"Ratio", &Rec::Ratio, "ratio"},
                                            core::Field{"Text", &Rec::Text, "text"},
                                            core::Field{"List", &Rec::List, "list"},
                                            core::Field{"Mount", &Rec::Mount, "mount"},
                                            core::Field{"Named", &Rec::Named, "named"},
                                            core::Field{"Inline", &Rec::Inline, "inline"},
                                            core::Field{"Section", &Rec::Section, "section"},
                                            core::Field{"Leaves", &Rec::Leaves, "leaves"}};
};

// Returns a parse error without decoding, so `rec` is then untouched. Tests that need the part
// read before a syntax error must call ParseYaml and Decode themselves.
core::Error DecodeYaml(const std::string& doc, Rec& rec, std::string_view tag = "yaml") {
  agollo::Parsed p = agollo::ParseYaml(doc);
  if (p.error) return p.error;
  return agollo::Decode(p.value, rec, agollo::DecodeOptions{tag});
}

TEST(DecodeTest, FillsEveryKindOfField) {
  Rec r;
  // Several values sit on a limit: the lowest int64, 0x7f as the highest int8, 65_535 as the
  // highest uint16 and 4294967295 as the highest uint32 map key. The digits with an underscore,
  // the hexadecimal form and `yes` check the accepted spellings, and unknown_key must be passed
  // over without an error.
  core::Error err = DecodeYaml(R"(
i64: -9223372036854775808
i8: 0x7f
u16: 65_535
flag: yes
ratio: 1.5
text: 12345
list: [a, "b", 3]
mount: {1: 10, 4294967295: -1}
named: {x: {name: nx, small: 1}}
inline: {name: in}
section: &s {name: sec, small: -2}
leaves: [*s, {name: two}]
unknown_key: {ignored: true}
)",
                               r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.I64, INT64_MIN);
  EXPECT_EQ(r.I8, 127);
  EXPECT_EQ(r.U16, 65535);
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Ratio, 1.5);
  EXPECT_EQ(r.Text, "12345");  // a text field takes a plain scalar as written
  EXPECT_EQ(r.List, (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_EQ(r.Mount, (std::map<uint32_t, int64_t>{{1, 10}, {4294967295u, -1}}));
  EXPECT_EQ(r.Named.at("x").Small, 1);
  EXPECT_EQ(r.Inline.Name, "in");
  ASSERT_TRUE(r.Section);
  EXPECT_EQ(r.Section->Small, -2);
  ASSERT_EQ(r.Leaves.size(), 2u);
  // The alias *s stands for the whole map anchored under `section`, so one source node fills both
  // a pointer field and a list element.
  EXPECT_EQ(r.Leaves[0].Name, "sec");
  EXPECT_EQ(r.Leaves[1].Name, "two");
}

TEST(DecodeTest, WrongKindsAndRangesFailWithTheKeyPath) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Limits are tried one step outside: 128 for an int8, -1 for an unsigned field, 2^63 for an
  // int64. Quoting matters, since "12" in quotes is text and is not converted. In the paths a dot
  // precedes a map key and [0] is a list index, so `leaves[0].small` names the field inside the
  // first element; a bad map key is itself the last part of its path, as in `mount.x`.
  const Case cases[] = {
      {"i8: 128", "'i8' value 128 out of range [-128, 127]"},
      {"u16: -1", "'u16' value -1 out of range [0, 65535]"},
      {"i64: 9223372036854775808", "'i64' value 9223372036854775808 out of range"},
      {"i64: 1.5", "'i64' expects an integer, got the number \"1.5\""},
      {"i64: \"12\"", "'i64' expects an integer, got text \"12\""},
      {"i64: abc", "'i64' expects an integer, got text \"abc\""},
      {"flag: \"true\"", "'flag' expects a boolean, got text \"true\""},
      {"flag: 1", "'flag' expects a boolean, got the number \"1\""},
      {"text: [a]", "'text' expects text, got a list"},
      {"list: a", "'list' expects a list, got text \"a\""},
      {"section: 5", "'section' expects a map, got the number \"5\""},
      {"mount: {x: 1}", "'mount.x' expects an unsigned integer, got text \"x\""},
      {"named: {x: {small: big}}", "'named.x.small' expects an integer"},
      {"leaves: [{small: []}]", "'leaves[0].small' expects an integer, got a list"},
  };
  for (const Case& c : cases) {
    Rec r;
    core::Error err = DecodeYaml(c.doc, r);
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.doc;
  }
  // The other fields are still filled.
  Rec r;
  // 999 does not fit an int8, yet decoding goes on past it. The error is returned together with a
  // record whose later fields are set, so callers must not take an error to mean an unchanged
  // record.
  core::Error err = DecodeYaml("i8: 999\ntext: kept\nsection: {name: s}\n", r);
  EXPECT_TRUE(err);
  EXPECT_EQ(r.Text, "kept");
  ASSERT_TRUE(r.Section);
  EXPECT_EQ(r.Section->Name, "s");
}

TEST(DecodeTest, KeysMatchTagThenAnyCase) {
  Rec r;
  // TEXT comes after text, so a decoder in which the last match wins would give "folded". NAME
  // inside Section shows that the same matching applies in nested records.
  ASSERT_FALSE(DecodeYaml("I64: 1\ntext: exact\nTEXT: folded\nSection: {NAME: n}\n", r));
  EXPECT_EQ(r.I64, 1);         // no exact "i64": matched without regard to case
  EXPECT_EQ(r.Text, "exact");  // an exact match wins
  EXPECT_EQ(r.Section->Name, "n");

  // Any tag name but yaml and json: keys match field names.
  Rec byname;
  ASSERT_FALSE(DecodeYaml("ratio: 2\ni64: 3\nsection: {name: n}\n", byname, "config"));
  EXPECT_EQ(byname.Ratio, 2);
  EXPECT_EQ(byname.I64, 3);
  ASSERT_TRUE(byname.Section);
  EXPECT_EQ(byname.Section->Name, "n");
}

TEST(DecodeTest, PartialDocumentsKeepWhatWasRead) {
  // The flow list is never closed. The parser reports that and still returns the tree built so
  // far, including the two finished list items.
  agollo::Parsed y = agollo::ParseYaml("text: a\ni64: 7\nlist: [x, y, \n");
  EXPECT_TRUE(y.error);
  Rec r;
  core::Error err = agollo::Decode(y.value, r);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Text, "a");
  EXPECT_EQ(r.I64, 7);
  EXPECT_EQ(r.List, (std::vector<std::string>{"x", "y"}));

  // The JSON input stops after a comma inside the list. The keys before it and the finished
  // element "x" must survive, as in the YAML case.
  agollo::Parsed j = agollo::ParseJson(R"({"text": "b", "i64": 8, "list": ["x", )");
  EXPECT_THAT(j.error.Text(), HasSubstr("json:"));
  Rec rj;
  EXPECT_FALSE(agollo::Decode(j.value, rj));
  EXPECT_EQ(rj.Text, "b");
  EXPECT_EQ(rj.I64, 8);
  EXPECT_EQ(rj.List, (std::vector<std::string>{"x"}));
}

TEST(DecodeTest, NullsAndEmptyDocumentsChangeNothing) {
  Rec r;
  r.Text = "before";
  // Both `~` and a key with nothing after it are YAML nulls. A null leaves the member as it was
  // instead of resetting it, so Text keeps "before" and Section stays a null pointer.
  ASSERT_FALSE(DecodeYaml("text: ~\nsection:\n", r));
  EXPECT_EQ(r.Text, "before");
  EXPECT_FALSE(r.Section);
  ASSERT_FALSE(DecodeYaml("", r));
  // A list at the root is different from an empty document: it has the wrong kind for a record and
  // gives an error.
  EXPECT_THAT(agollo::Decode(agollo::ParseYaml("[1, 2]").value, r).Text(),
              HasSubstr("expects a map, got a list"));
}

// The record a client's cache decodes into: in one-namespace mode the namespace's own keys
// fill it; otherwise the keys are namespace names.
struct Inner {
  int64_t Port = 0;
  std::string RunMode;
  std::vector<std::string> Brokers;
  static constexpr auto fields = std::tuple{core::Field{"Port", &Inner::Port, "port"},
                                            core::Field{"RunMode", &Inner::RunMode, "run_mode"},
                                            core::Field{"Brokers", &Inner::Brokers, "brokers"}};
};
// Holds both possible layouts at once: Port and RunMode for a namespace's own keys, Club and
// Application for namespace names. Which members end up filled therefore shows which layout
// NamespaceDocument chose.
struct CacheDoc {
  int64_t Port = 0;
  std::string RunMode;
  std::shared_ptr<const Inner> Club;
  std::map<std::string, std::string> Application;
  static constexpr auto fields =
      std::tuple{core::Field{"Port", &CacheDoc::Port, "port"},
                 core::Field{"RunMode", &CacheDoc::RunMode, "run_mode"},
                 core::Field{"Club", &CacheDoc::Club, "club.yaml"},
                 core::Field{"Application", &CacheDoc::Application, "application"}};
};

TEST(DecodeTest, NamespaceCacheDecodesByNamespaceKindAndMode) {
  struct Case {
    const char* name;
    agollo::NamespaceMap namespaces;
    bool one_namespace_mode;
    const char* tag;
    int64_t port;
    std::string run_mode;
    std::string error;      // a part of the decoding error; empty: none
    int64_t club_port;      // the club.yaml entry's port; -1: no entry
    std::string app_value;  // application["k"]
  };
  // In the default-tag row run_mode does not match the name RunMode, because only case is ignored
  // and the underscore counts; runmode does, hence "test". In the row with two namespaces, port 9
  // lands in Club->Port while the top-level Port stays 0, since the keys are then namespace names.
  const Case cases[] = {
      {"one yaml namespace",
       {{"club.yaml", {{"content", "port: 8080\nrun_mode: debug\n"}}}},
       true,
       "yaml",
       8080,
       "debug",
       "",
       -1,
       ""},
      {"default tag: field names only, without regard to case",
       {{"club.yaml", {{"content", "PORT: 1\nrun_mode: debug\nrunmode: test\n"}}}},
       true,
       "config",
       1,
       "test",
       "",
       -1,
       ""},
      {"invalid yaml keeps the part read",
       {{"club.yaml", {{"content", "port: 8080\nrun_mode: debug\nbrokers: [a, \n"}}}},
       true,
       "yaml",
       8080,
       "debug",
       "",
       -1,
       ""},
      {"a quoted number is text",
       {{"club.yaml", {{"content", "port: \"8080\"\nrun_mode: d\n"}}}},
       true,
       "yaml",
       0,
       "d",
       "'port' expects an integer, got text \"8080\"",
       -1,
       ""},
      {"json content",
       {{"club.json", {{"content", R"({"port": 7, "run_mode": "j"})"}}}},
       true,
       "yaml",
       7,
       "j",
       "",
       -1,
       ""},
      {"key-value namespace values are texts",
       {{"application", {{"run_mode", "kv"}}}},
       true,
       "yaml",
       0,
       "kv",
       "",
       -1,
       ""},
      {"key-value text refuses an integer field",
       {{"application", {{"port", "5"}}}},
       true,
       "yaml",
       0,
       "",
       "'port' expects an integer, got text \"5\"",
       -1,
       ""},
      {"two namespaces decode as one map even in one-namespace mode",
       {{"club.yaml", {{"content", "port: 9\n"}}}, {"application", {{"k", "v"}}}},
       true,
       "yaml",
       0,
       "",
       "",
       9,
       "v"},
      {"without one-namespace mode, keys are namespace names",
       {{"club.yaml", {{"content", "port: 9\n"}}}},
       false,
       "yaml",
       0,
       "",
       "",
       9,
       ""},
      {"empty content gives no entry",
       {{"club.yaml", {{"content", ""}}}, {"application", {}}},
       false,
       "yaml",
       0,
       "",
       "",
       -1,
       ""},
      // One entry left, but not from the first namespace: nothing is decoded.
      {"one-namespace mode takes only the first namespace's entry",
       {{"a.yaml", {{"content", ""}}}, {"b.yaml", {{"content", "port: 3\n"}}}},
       true,
       "yaml",
       0,
       "",
       "",
       -1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<agollo::Value> doc =
        agollo::NamespaceDocument(c.namespaces, c.one_namespace_mode);
    CacheDoc rec;
    core::Error err;
    // With no document nothing is decoded: `err` stays empty and `rec` keeps its defaults, which
    // is what the last row expects.
    if (doc) err = agollo::Decode(*doc, rec, agollo::DecodeOptions{c.tag});
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(err.Text(), HasSubstr(c.error));
    }
    EXPECT_EQ(rec.Port, c.port);
    EXPECT_EQ(rec.RunMode, c.run_mode);
    // A missing entry is mapped to -1 so that it cannot be mistaken for an entry whose port is 0.
    EXPECT_EQ(rec.Club ? rec.Club->Port : -1, c.club_port);
    EXPECT_EQ(rec.Application.count("k") ? rec.Application.at("k") : "", c.app_value);
  }
}

// Each level lists the previous one ten times: a0 holds 10 scalars, a1 stands for 100, and a8 for
// 10^9, from a text of a few hundred bytes. The parser has to count values as aliases expand,
// since the input length says nothing about the result's size.
TEST(DecodeTest, ExpansionIsBounded) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) doc += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  agollo::Parsed p = agollo::ParseYaml(doc);
  EXPECT_THAT(p.error.Text(), HasSubstr("too many values"));

  // Ten thousand open brackets must end in an ordinary error, not in recursion that exhausts the
  // stack.
  std::string deep(10000, '[');
  EXPECT_THAT(agollo::ParseYaml(deep).error.Text(), HasSubstr("yaml:"));
  EXPECT_THAT(agollo::ParseJson(deep).error.Text(), HasSubstr("nested too deeply"));
}

}  // namespace
