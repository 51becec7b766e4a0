// The JSON encoder against Go's encoding rules, one rule per row so that a failure names it.
#include "core/json.h"

#include <gtest/gtest.h>

namespace {

// The record can contain itself through Next, so one value exercises nested records as well as
// null pointers.
struct Data {
  int64_t ID = 0;
  std::string Name;
  std::vector<int32_t> List;
  std::shared_ptr<Data> Next;
  core::RawJson Any;
  static constexpr auto fields =
      std::tuple{core::Field{"ID", &Data::ID, "id"},
                 core::Field{"Name", &Data::Name, "name", core::kOmitEmpty},
                 core::Field{"List", &Data::List, "list"}, core::Field{"Next", &Data::Next, "next"},
                 core::Field{"Any", &Data::Any, "any"}};
};

// A field without a JSON key is not written.
struct Keyless {
  int32_t Shown = 1;
  // An empty key in the field table is what keeps this member out of the output.
  int32_t Hidden = 2;
  static constexpr auto fields = std::tuple{core::Field{"Shown", &Keyless::Shown, "shown"},
                                            core::Field{"Hidden", &Keyless::Hidden, ""}};
};

TEST(Json, GoEncodingRules) {
  using core::json::Marshal;
  Data filled;
  filled.ID = 5;
  filled.Name = "n";
  filled.List = {1, 2};
  // The nested record keeps its defaults, so the expected text shows inside "next" that an empty
  // name is left out while an empty list and a null pointer are still written.
  filled.Next = std::make_shared<Data>();
  filled.Any.text = "{\"k\":1}";
  // Each got is computed while the table is built, and the loop below only compares. Integer keys
  // sort as texts, so -1, 10, 2 is the expected order, since "-" sorts before "1" and "1" before
  // "2". Among the floats, 1e-6 and 1e20 are the outermost values still written in plain digits;
  // 1e-7 and 1e21 already take an exponent.
  struct Rule {
    const char* rule;
    std::string got;
    std::string want;
  } rules[] = {
      {"record: members in field order under their keys", Marshal(filled),
       R"({"id":5,"name":"n","list":[1,2],"next":{"id":0,"list":[],"next":null,"any":null},)"
       R"("any":{"k":1}})"},
      {"omitempty leaves an empty member out", Marshal(Data{}),
       R"({"id":0,"list":[],"next":null,"any":null})"},
      {"a field without a key is not written", Marshal(Keyless{}), R"({"shown":1})"},
      {"a null pointer is null", Marshal(std::shared_ptr<Data>()), "null"},
      {"raw JSON is written as it stands, empty as null",
       Marshal(std::vector<core::RawJson>{{"[1, 2]"}, {""}}), "[[1, 2],null]"},
      {"an empty list is []", Marshal(std::vector<int32_t>{}), "[]"},
      {"booleans", Marshal(std::vector<bool>{true, false}), "[true,false]"},
      {"<, > and & are escaped as \\u00XX", Marshal(std::string("<a&b>")),
       R"("\u003ca\u0026b\u003e")"},
      {"quote, backslash and control characters are escaped", Marshal(std::string("\"\\\n\t\x01")),
       R"("\"\\\n\t\u0001")"},
      {"invalid UTF-8 becomes U+FFFD, valid multi-byte text stays", Marshal(std::string("\xff亲")),
       "\"\ufffd亲\""},
      {"map members sorted by key", Marshal(std::map<std::string, double>{{"b", 0.5}, {"a", 2}}),
       R"({"a":2,"b":0.5})"},
      {"integer map keys sorted as texts",
       Marshal(std::map<int64_t, int>{{2, 1}, {10, 2}, {-1, 3}}), R"({"-1":3,"10":2,"2":1})"},
      {"floats: exponent below 1e-6 and from 1e21, plain digits between",
       Marshal(std::vector<double>{1e-7, 2.5e-10, 1e-6, 1e20, 1e21, -3e-8}),
       "[1e-7,2.5e-10,0.000001,100000000000000000000,1e+21,-3e-8]"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows every
  // broken rule.
  for (const auto& r : rules) EXPECT_EQ(r.got, r.want) << "rule: " << r.rule;
}

}  // namespace
