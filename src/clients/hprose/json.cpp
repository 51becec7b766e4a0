// JSON of Hprose values, as Go's encoding/json writes what a Go Hprose client decodes into an
// interface{} value; one change: a map whose keys are all texts is written as an object.
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/hprose/hprose.h"

namespace hprose {
namespace {

constexpr std::string_view kUnsupportedMap =
    "json: unsupported type: map[interface {}]interface {}";

// Writes the quotes itself and skips JSON escaping, since the alphabet and '=' hold nothing that
// needs it. Empty data gives "".
void AppendBase64(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for data shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The cast to uint8_t comes before widening; a plain char of 0x80 or more could be negative
    // and would fill the upper bits. For "Man", n is 0x4D616E, which splits into 19, 22, 5, 46 and
    // gives "TWFu".
    const uint32_t n = uint32_t{static_cast<uint8_t>(data[i])} << 16 |
                       uint32_t{static_cast<uint8_t>(data[i + 1])} << 8 |
                       uint32_t{static_cast<uint8_t>(data[i + 2])};
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits and '=' pads the group to
  // four characters: "M" gives "TQ==", "Ma" gives "TWE=".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    uint32_t n = uint32_t{static_cast<uint8_t>(data[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  out += '"';
}

// The local zone's offset from UTC, in seconds, at that local date and time.
long LocalOffset(const DateTime& t) {
  std::tm tm{};
  // A std::tm counts years from 1900 and months from 0.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // With -1, mktime works out whether daylight saving applies on that date; a fixed 0 would shift
  // summer times in zones that have it.
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  std::tm local{};
  if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// Go's time.Time in RFC 3339 with nanoseconds, trailing zeros of the fraction cut; a time of
// day alone falls on 1970-01-01, as the Go client decodes it.
void AppendTime(std::string& out, DateTime t) {
  // Filled in before LocalOffset runs, so that the offset is the one in force on that day. The
  // parameter is a copy, so the caller's value keeps its zeros.
  if (t.IsTimeOnly()) {
    t.year = 1970;
    t.month = 1;
    t.day = 1;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  out += buf;
  if (t.nanosecond != 0) {
    // Nine padded digits keep the place value: 120000000 ns prints as ".120000000" and is cut to
    // ".12". The fraction is not zero here, so the trimming stops at a digit.
    std::snprintf(buf, sizeof buf, ".%09d", t.nanosecond);
    std::string_view fraction(buf);
    while (fraction.back() == '0') fraction.remove_suffix(1);
    out += fraction;
  }
  const long offset = t.utc ? 0 : LocalOffset(t);
  // A local time in a zone at offset 0 is written with Z as well, just like UTC.
  if (offset == 0) {
    out += "Z\"";
  } else {
    // The sign is printed separately, so the division works on the magnitude: -12600 seconds is
    // 210 minutes and gives "-03:30".
    const long minutes = std::labs(offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld\"", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += buf;
  }
}

// Declared ahead because Append and AppendMembers call each other for nested values.
core::Error Append(std::string& out, const Value& v);

// Members sorted by name, as Go writes a map[string]; a name given twice keeps its last value,
// as a Go map does.
core::Error AppendMembers(std::string& out,
                          std::vector<std::pair<std::string_view, const Value*>> m) {
  // The sort must be stable: equal names then stay in their given order, and the last of a run is
  // the last one given.
  std::stable_sort(m.begin(), m.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Skips a member while the next one has the same name, so a:1, b:2, a:3 comes out as
    // {"a":3,"b":2}.
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
    if (!first) out += ',';
    first = false;
    core::json::AppendString(out, m[i].first);
    out += ':';
    if (auto err = Append(out, *m[i].second)) return err;
  }
  out += '}';
  return {};
}

// Recurses through lists, maps and objects. The first value JSON cannot hold ends the whole walk
// and leaves partial text in out, which MarshalJson drops.
core::Error Append(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return {};
    case Kind::kEmpty:
      out += "\"\"";
      return {};
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Kind::kInt:
      out += std::to_string(v.AsInt());
      return {};
    case Kind::kBigInt:
      // The digits are already a valid JSON number, so no precision is lost in a conversion.
      out += v.AsBigInt().digits;
      return {};
    case Kind::kDouble: {
      const double d = v.AsDouble();
      if (std::isnan(d)) return core::Error::New("json: unsupported value: NaN");
      if (std::isinf(d)) {
        return core::Error::New(d > 0 ? "json: unsupported value: +Inf"
                                      : "json: unsupported value: -Inf");
      }
      core::json::AppendDouble(out, d);
      return {};
    }
    case Kind::kString:
      core::json::AppendString(out, v.AsString());
      return {};
    case Kind::kBytes:
      AppendBase64(out, v.AsBytes().data);
      return {};
    case Kind::kGuid:
      core::json::AppendString(out, v.AsGuid().String());
      return {};
    case Kind::kDateTime:
      AppendTime(out, v.AsDateTime());
      return {};
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        if (auto err = Append(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case Kind::kMap: {
      // Names are views and values are pointers into v, so nothing is copied; v must stay
      // unchanged until AppendMembers returns.
      std::vector<std::pair<std::string_view, const Value*>> members;
      members.reserve(v.AsMap().size());
      for (const MapEntry& e : v.AsMap()) {
        // An empty (`e`) key counts as text and becomes the member name "". The check runs before
        // any of this map is written.
        if (!e.key.is_text()) return core::Error::New(std::string(kUnsupportedMap));
        members.emplace_back(e.key.AsString(), &e.value);
      }
      return AppendMembers(out, std::move(members));
    }
    case Kind::kObject: {
      // The class name is left out; only the fields reach the JSON.
      std::vector<std::pair<std::string_view, const Value*>> members;
      members.reserve(v.AsObject().fields.size());
      for (const ObjectField& f : v.AsObject().fields) members.emplace_back(f.name, &f.value);
      return AppendMembers(out, std::move(members));
    }
  }
  return {};
}

}  // namespace

core::Result<std::string> MarshalJson(const Value& v) {
  std::string out;
  if (auto err = Append(out, v)) return err;
  return out;
}

}  // namespace hprose
