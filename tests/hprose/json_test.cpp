// JSON of Hprose values as Go's encoding/json writes what a Go client decodes, and the one
// change: maps with text keys are written as objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "clients/hprose/hprose.h"
#include "vectors.h"

namespace {

using hprose::Value;
using namespace hprose_test;

TEST(HproseJson, WritesEveryKindAsGoDoes) {
  // The fraction loses its trailing zeros: 120000000 nanoseconds are written as ".12".
  hprose::DateTime utc{2020, 1, 2, 3, 4, 5, 120000000, true};
  // A zero year, month and day mark a time without a date, which is written on 1970-01-01.
  hprose::DateTime time_only{0, 0, 0, 23, 59, 1, 0, true};
  hprose::Guid guid = *hprose::Guid::Parse("afa7f4b1-a64d-46fa-886f-ed7fbce569b6");
  const struct {
    Value value;
    const char* json;
  } cases[] = {
      {Value(), "null"},
      {Value::Empty(), R"("")"},
      {true, "true"},
      {-12, "-12"},
      {hprose::BigInt{"123456789012345678901234"}, "123456789012345678901234"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {"<a&b> \"é\"", R"("\u003ca\u0026b\u003e \"é\"")"},
      {Bin("abcd"), R"("YWJjZA==")"},
      {Bin(""), R"("")"},
      {guid, R"("AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6")"},
      {utc, R"("2020-01-02T03:04:05.12Z")"},
      {time_only, R"("1970-01-01T23:59:01Z")"},
      {L({}), "[]"},
      {L({1, "x", Value()}), R"([1,"x",null])"},
      // Objects and text-keyed maps: members sorted by name, a repeated name keeps its last value.
      {O("users", {{"name", "a"}, {"id", "7"}}), R"({"id":"7","name":"a"})"},
      {M({{"name", "b"}, {"id", 1}, {Value::Empty(), 2}}), R"({"":2,"id":1,"name":"b"})"},
      {M({{"k", 1}, {"k", 2}}), R"({"k":2})"},
      {M({}), "{}"},
      {L({M({{"id", "1"}}), O("o", {{"m", M({{"a", L({})}})}})}), R"([{"id":"1"},{"m":{"a":[]}}])"},
  };
  for (const auto& c : cases) {
    auto json = hprose::MarshalJson(c.value);
    // The error text is streamed only when the assertion fails, so error() is read only when there
    // is one.
    ASSERT_TRUE(json.has_value()) << c.value.DebugString() << ": " << json.error().Text();
    EXPECT_EQ(*json, c.json) << c.value.DebugString();
  }
}

TEST(HproseJson, LocalTimesCarryTheZoneOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv call below may invalidate the pointer getenv returned.
  const std::string old = saved ? saved : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // Makes the C library take up the changed TZ before the local offset is worked out.
  tzset();
  auto json = hprose::MarshalJson(hprose::DateTime{2021, 6, 1, 8, 0, 0, 0, false});
  // Restored before the assertions, since a failed ASSERT leaves the function and later tests
  // would run in the wrong zone. An unset TZ is unset again, because an empty one has a meaning of
  // its own.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(json.has_value());
  // The false flag marks a local time: the clock reading stays 08:00 and the zone's offset is
  // appended, with no conversion to UTC.
  EXPECT_EQ(*json, R"("2021-06-01T08:00:00+08:00")");
}

TEST(HproseJson, RefusesWhatGoCannotWrite) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    Value value;
    const char* error;
  } cases[] = {
      {M({{1, "a"}}), "json: unsupported type: map[interface {}]interface {}"},
      // One key that is not a text is enough, however deep.
      {L({M({{"id", "1"}}), M({{"id", "2"}, {true, 1}})}),
       "json: unsupported type: map[interface {}]interface {}"},
      {O("o", {{"m", M({{1.5, 1}})}}), "json: unsupported type: map[interface {}]interface {}"},
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {L({-kInf}), "json: unsupported value: -Inf"},
      {M({{"x", kInf}}), "json: unsupported value: +Inf"},
  };
  // A refused part fails the whole value: the list holding -Inf and the map holding +Inf give the
  // error alone, with no partial JSON. The texts are compared in full, so the wording is part of
  // the contract.
  for (const auto& c : cases) {
    auto json = hprose::MarshalJson(c.value);
    ASSERT_FALSE(json.has_value()) << c.value.DebugString() << " gave " << json.value();
    EXPECT_EQ(json.error().Text(), c.error) << c.value.DebugString();
  }
}

}  // namespace
