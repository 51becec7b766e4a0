// The Hprose value model: construction, access, comparison and diagnostic text.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "clients/hprose/hprose.h"
#include "core/ascii.h"

namespace hprose {
namespace {

// Builds, reads, compares and prints values held in a variant. Unsigned numbers up to 2^63-1 are
// stored as int64_t and larger ones as decimal text in a BigInt, so 2^63 becomes
// "9223372036854775808"; ToInt64 goes the other way where the number fits. The typed accessors
// expect the matching kind, so code here tests kind() or is() before calling them. Debug text
// comes from one recursive walk in AppendDebug, which uses the small Append helpers and the String
// methods of Guid and DateTime.
Value FromUnsigned(unsigned long long v) {
  if (v <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    return Value(static_cast<int64_t>(v));
  }
  return Value(BigInt{std::to_string(v)});
}

void AppendPadded(std::string& out, int v, int width) {
  char buf[16];
  // `width` is a minimum: 7 at width 2 gives "07", but 12345 at width 4 keeps its five digits.
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  out += buf;
}

void AppendFraction(std::string& out, int nanos) {
  if (nanos == 0) return;
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120000000 gives .120, 5000 gives
  // .000005 and 1500 gives .000001500. The coarser test goes first because a multiple of 1000000
  // is also a multiple of 1000.
  if (nanos % 1000000 == 0) {
    out += '.';
    AppendPadded(out, nanos / 1000000, 3);
  } else if (nanos % 1000 == 0) {
    out += '.';
    AppendPadded(out, nanos / 1000, 6);
  } else {
    out += '.';
    AppendPadded(out, nanos, 9);
  }
}

void AppendShortest(std::string& out, double v) {
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double. That
  // is at most 24 characters, so 32 are enough. It adds no terminating NUL, hence the append up to
  // r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A double-quoted text with quotes, backslashes and bytes outside 0x20..0x7E escaped.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  // The bytes must be unsigned: a negative char would be sign-extended by the %x below and print
  // more than two digits. Byte E9 gives \xe9, which with its NUL fills the 5-byte buffer.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
}

void AppendDebug(std::string& out, const Value& v) {
  // There is no default case, so a kind without a case of its own would add no text.
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kEmpty:
      out += "empty";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kInt:
      out += std::to_string(v.AsInt());
      return;
    case Kind::kBigInt:
      out += v.AsBigInt().digits;
      // The suffix tells a BigInt from an int with the same digits: 5L against 5.
      out += 'L';
      return;
    case Kind::kDouble: {
      const double d = v.AsDouble();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
      } else {
        std::string s;
        AppendShortest(s, d);
        // 3.0 comes out of to_chars as "3" and would look like an int, so it becomes "3.0";
        // "1e+20" is left alone. NaN and infinities are handled earlier because "inf" would turn
        // into "inf.0".
        if (s.find_first_of(".e") == std::string::npos) s += ".0";  // mark it as a double
        out += s;
      }
      return;
    }
    case Kind::kString:
      AppendQuoted(out, v.AsString());
      return;
    case Kind::kBytes:
      out += 'b';
      AppendQuoted(out, v.AsBytes().data);
      return;
    case Kind::kGuid:
      out += "g{" + v.AsGuid().String() + "}";
      return;
    case Kind::kDateTime:
      out += "D(" + v.AsDateTime().String() + ")";
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, e);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map{";
      bool first = true;
      for (const MapEntry& e : v.AsMap()) {
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, e.key);
        out += ": ";
        AppendDebug(out, e.value);
      }
      out += '}';
      return;
    }
    case Kind::kObject: {
      const Object& o = v.AsObject();
      out += o.class_name;
      out += '{';
      bool first = true;
      for (const ObjectField& f : o.fields) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += ": ";
        AppendDebug(out, f.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string_view KindName(Kind kind) {
  static constexpr std::string_view kNames[] = {"null",   "empty",  "bool",  "int",  "bigint",
                                                "double", "string", "bytes", "guid", "datetime",
                                                "list",   "map",    "object"};
  // The kind's numeric value is the index, so the names must stay in the order of the Kind
  // enumerators, and a new kind needs its name at the matching place.
  return kNames[static_cast<std::size_t>(kind)];
}

core::Result<Guid> Guid::Parse(std::string_view text) {
  Guid g;
  // The exact length keeps the text[i + 1] read below in bounds, and the 32 digits left after four
  // hyphens fill exactly 16 octets.
  if (text.size() != 36) return core::Error::New("hprose: malformed GUID");
  std::size_t o = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return core::Error::New("hprose: malformed GUID");
      ++i;
      continue;
    }
    const int hi = core::HexValue(text[i]);
    const int lo = core::HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return core::Error::New("hprose: malformed GUID");
    g.octets[o++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return g;
}

std::string Guid::String() const {
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < octets.size(); ++i) {
    // Hyphens before octets 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where Parse
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += core::kHexUpper[octets[i] >> 4];
    s += core::kHexUpper[octets[i] & 15];
  }
  return s;
}

std::string DateTime::String() const {
  std::string s;
  // A time-only value drops the date and the `T`: 9 h, 5 min, 7 s and 250000000 ns in UTC gives
  // 09:05:07.250Z.
  if (!IsTimeOnly()) {
    AppendPadded(s, year, 4);
    s += '-';
    AppendPadded(s, month, 2);
    s += '-';
    AppendPadded(s, day, 2);
    s += 'T';
  }
  AppendPadded(s, hour, 2);
  s += ':';
  AppendPadded(s, minute, 2);
  s += ':';
  AppendPadded(s, second, 2);
  AppendFraction(s, nanosecond);
  if (utc) s += 'Z';
  return s;
}

const Value* Object::Find(std::string_view field) const {
  for (const ObjectField& f : fields) {
    // The first match wins if a name occurs twice. The pointer refers into this object, and a
    // field that holds null still gives a non-null pointer.
    if (f.name == field) return &f.value;
  }
  return nullptr;
}

bool operator==(const Object& a, const Object& b) {
  return a.class_name == b.class_name && a.fields == b.fields;
}

// unsigned long and unsigned long long are distinct types even where both have 64 bits, so each
// has its own constructor.
Value::Value(unsigned long v) : Value(FromUnsigned(v)) {}
Value::Value(unsigned long long v) : Value(FromUnsigned(v)) {}

bool Value::AsBool() const {
  // Stops a debug build at the wrong call; with asserts disabled, std::get still throws
  // std::bad_variant_access.
  assert(is(Kind::kBool));
  return std::get<bool>(v_);
}
int64_t Value::AsInt() const {
  assert(is(Kind::kInt));
  return std::get<int64_t>(v_);
}
double Value::AsDouble() const {
  assert(is(Kind::kDouble));
  return std::get<double>(v_);
}
const BigInt& Value::AsBigInt() const { return std::get<BigInt>(v_); }
const std::string& Value::AsString() const {
  static const std::string kEmpty;
  // Lets callers treat the empty kind as text. The string is static, so the returned reference
  // stays valid after this value is gone.
  if (is(Kind::kEmpty)) return kEmpty;
  return std::get<std::string>(v_);
}
const Bytes& Value::AsBytes() const { return std::get<Bytes>(v_); }
const Guid& Value::AsGuid() const { return std::get<Guid>(v_); }
const DateTime& Value::AsDateTime() const { return std::get<DateTime>(v_); }
const List& Value::AsList() const { return std::get<List>(v_); }
List& Value::AsList() { return std::get<List>(v_); }
const Map& Value::AsMap() const { return std::get<Map>(v_); }
Map& Value::AsMap() { return std::get<Map>(v_); }
const Object& Value::AsObject() const { return std::get<Object>(v_); }
Object& Value::AsObject() { return std::get<Object>(v_); }

std::optional<int64_t> Value::ToInt64() const {
  switch (kind()) {
    case Kind::kInt:
      return AsInt();
    case Kind::kBigInt: {
      const std::string& d = AsBigInt().digits;
      int64_t v = 0;
      auto r = std::from_chars(d.data(), d.data() + d.size(), v);
      // The error code catches numbers out of range, such as 9223372036854775808; the pointer test
      // catches leftover characters, as in "12x".
      if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
      return v;
    }
    case Kind::kDouble: {
      const double d = AsDouble();
      // [-2^63, 2^63): every double in this range converts exactly when integral.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
        // NaN ends up here too, since its comparisons are false and the range test is negated. So
        // do 2.5 and 2^63. The check must precede the cast, which is undefined for values out of
        // range.
        return std::nullopt;
      }
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

const Value* Value::Find(std::string_view key) const {
  if (is(Kind::kObject)) return AsObject().Find(key);
  if (!is(Kind::kMap)) return nullptr;
  for (const MapEntry& e : AsMap()) {
    // Map keys can be of other kinds, so the text test guards AsString; an int key 1 is not found
    // by "1".
    if (e.key.is_text() && e.key.AsString() == key) return &e.value;
  }
  return nullptr;
}

std::size_t Value::size() const {
  switch (kind()) {
    case Kind::kList:
      return AsList().size();
    case Kind::kMap:
      return AsMap().size();
    case Kind::kObject:
      return AsObject().fields.size();
    default:
      // Strings and bytes also report 0: this counts the elements of containers, not characters.
      return 0;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Doubles get their own rule so that NaN equals NaN, which plain == denies; a value holding NaN
  // thus equals its copy.
  if (a.kind() == Kind::kDouble && b.kind() == Kind::kDouble) {
    const double x = a.AsDouble();
    const double y = b.AsDouble();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  // Values of different kinds are unequal even when the numbers agree: int 1 is not double 1.0.
  return a.v_ == b.v_;
}

std::string Value::DebugString() const {
  std::string out;
  AppendDebug(out, *this);
  return out;
}

}  // namespace hprose
