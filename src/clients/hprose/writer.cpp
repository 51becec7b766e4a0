// The Hprose writer (simple mode: every value written in full, no references).
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

#include "clients/hprose/hprose.h"
#include "clients/hprose/utf8.h"

namespace hprose {
namespace {

// Deepest nesting Write(Value) follows; deeper values are refused rather than overflow the stack.
constexpr int kMaxWriteDepth = 512;

// The longest value, 18446744073709551615, has 20 digits, so the buffer always suffices. to_chars
// adds no terminating NUL, hence the append by end pointer.
void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// tag, the decimal `n` (left out when 0 and `omit_zero`), then `next`: one append.
void AppendHead(std::string& out, char tag, uint64_t n, bool omit_zero, char next) {
  // Tag, at most 20 digits and the closing character need 22 bytes.
  char buf[24];
  char* p = buf;
  *p++ = tag;
  // An empty list therefore starts "a{", while class index 0, passed with omit_zero false, still
  // gives "o0{".
  if (n != 0 || !omit_zero) p = std::to_chars(p, buf + sizeof buf, n).ptr;
  *p++ = next;
  out.append(buf, p - buf);
}

// Needs v in 0..99; ValidDateTime guarantees that for every caller.
void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// A finite double in the shortest text that reads back to the same value, laid out as
// ECMAScript's Number::toString does (plain digits from 1e-6 up to 1e21, exponent form outside),
// which is what the peers we meet write and read: 1.5, 0.30000000000000004, 1e+21, 1e-7.
void AppendDouble(std::string& out, double v) {
  // Negative zero also compares equal to 0, so it is written without its sign.
  if (v == 0) {
    out += '0';
    return;
  }
  char buf[40];
  // Without a precision argument to_chars yields the shortest digits that round-trip, always with
  // one digit before the point.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // "-d.ddde+XX"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  // The significant digits without the point (at most 17), and the decimal exponent.
  char digit_buf[24];
  std::size_t k = 0;
  digit_buf[k++] = sci[0];
  // Starts at 2 to skip the point; for "1e+21" `e` is 1 and the loop does not run.
  for (std::size_t i = 2; i < e; ++i) digit_buf[k++] = sci[i];
  const std::string_view digits(digit_buf, k);
  int exp10 = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int nd = static_cast<int>(k);
  const int n = exp10 + 1;  // the decimal point sits after n digits
  // All digits lie left of the point: 1e20 has nd 1 and n 21, so 20 zeros follow the "1". 1e21 has
  // n 22 and falls through to the exponent form.
  if (nd <= n && n <= 21) {
    out += digits;
    out.append(n - nd, '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n);
    out += '.';
    out += digits.substr(n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    // 1e-6 has n -5, giving "0." then five zeros and "1"; 1e-7 has n -6 and takes the exponent
    // form.
    out.append(-n, '0');
    out += digits;
  } else {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // n - 1 is exp10 again. The sign is written separately because a positive exponent needs an
    // explicit plus, which AppendInt would not write.
    out += n - 1 < 0 ? '-' : '+';
    AppendInt(out, std::abs(n - 1));
  }
}

// Accepts an optional minus and decimal digits without leading zeros: "0" and "-12" pass; "", "-",
// "+5" and "007" do not.
bool ValidDigits(std::string_view d) {
  if (!d.empty() && d.front() == '-') d.remove_prefix(1);
  if (d.empty() || (d.size() > 1 && d.front() == '0')) return false;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The date fields are ignored for a time-only value. The ranges checked here are what keep the
// fixed-width digit writers from producing non-digit characters.
bool ValidDateTime(const DateTime& t) {
  if (!t.IsTimeOnly()) {
    if (t.year < 0 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) {
      return false;
    }
  }
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59 && t.nanosecond >= 0 && t.nanosecond <= 999999999;
}

void AppendTime(std::string& out, const DateTime& t) {
  AppendTwo(out, t.hour);
  AppendTwo(out, t.minute);
  AppendTwo(out, t.second);
  int nanos = t.nanosecond;
  if (nanos == 0) return;
  int digits = 9;
  // The fraction takes the narrowest of 3, 6 or 9 digits that loses nothing: 500000000 ns becomes
  // ".500", 250000 ns ".000250", and 1500 ns ".000001500".
  if (nanos % 1000000 == 0) {
    nanos /= 1000000;
    digits = 3;
  } else if (nanos % 1000 == 0) {
    nanos /= 1000;
    digits = 6;
  }
  char buf[10];
  // Filling from the right keeps the leading zeros of the fraction.
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  out += '.';
  out.append(buf, digits);
}

}  // namespace

// Keeps the first error only. Once it is set the write methods return without appending, so the
// output stops growing, but what was already written stays in out_.
bool Writer::Fail(std::string_view why) {
  if (!error_) error_ = core::Error::New("hprose: " + std::string(why));
  return false;
}

void Writer::WriteNull() {
  if (error_) return;
  out_ += 'n';
}

void Writer::WriteEmpty() {
  if (error_) return;
  out_ += 'e';
}

void Writer::WriteBool(bool v) {
  if (error_) return;
  out_ += v ? 't' : 'f';
}

void Writer::WriteInt(int64_t v) {
  if (error_) return;
  // A single digit stands alone, with neither tag nor terminator; -1 does not qualify and becomes
  // "i-1;".
  if (v >= 0 && v <= 9) {
    out_ += static_cast<char>('0' + v);
    return;
  }
  // The tag depends on the value's size: 2147483647 is written with 'i', 2147483648 with 'l'.
  const bool int32 =
      v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  char buf[24];
  char* p = buf;
  *p++ = int32 ? 'i' : 'l';
  p = std::to_chars(p, buf + sizeof buf, v).ptr;
  *p++ = ';';
  out_.append(buf, p - buf);
}

void Writer::WriteUint(uint64_t v) {
  // Anything that fits int64_t goes through WriteInt, so small unsigned values get the same short
  // forms as signed ones.
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    WriteInt(static_cast<int64_t>(v));
    return;
  }
  if (error_) return;
  AppendHead(out_, 'l', v, false, ';');
}

void Writer::WriteBigInt(std::string_view digits) {
  if (error_) return;
  // The digits are copied verbatim between 'l' and ';', so a stray character would break the
  // framing of everything after it.
  if (!ValidDigits(digits)) {
    Fail("malformed big integer");
    return;
  }
  out_ += 'l';
  out_ += digits;
  out_ += ';';
}

void Writer::WriteDouble(double v) {
  if (error_) return;
  // NaN and the infinities carry no ';' and must be handled first: AppendDouble relies on finding
  // an exponent in the text.
  if (std::isnan(v)) {
    out_ += 'N';
  } else if (std::isinf(v)) {
    out_ += v > 0 ? "I+" : "I-";
  } else {
    out_ += 'd';
    AppendDouble(out_, v);
    out_ += ';';
  }
}

void Writer::WriteString(std::string_view utf8) {
  if (error_) return;
  // The length prefix counts UTF-16 units, not bytes: "é" is one unit though two bytes, and a
  // character beyond U+FFFF counts as two, so it takes the 's' form.
  const std::size_t units = internal::Utf16Length(utf8);
  if (units == SIZE_MAX) {
    Fail("malformed UTF-8 string");
    return;
  }
  if (units == 0) {
    out_ += 'e';
  } else if (units == 1) {
    out_ += 'u';
    out_ += utf8;
  } else {
    AppendHead(out_, 's', units, false, '"');
    // No escaping is needed for quotes inside the text, since the length already tells where it
    // ends.
    out_.append(utf8);
    out_ += '"';
  }
}

void Writer::WriteBytes(std::string_view octets) {
  if (error_) return;
  AppendHead(out_, 'b', octets.size(), true, '"');
  out_.append(octets);
  out_ += '"';
}

void Writer::WriteGuid(const Guid& v) {
  if (error_) return;
  out_ += "g{";
  out_ += v.String();
  out_ += '}';
}

void Writer::WriteDateTime(const DateTime& t) {
  if (error_) return;
  // Checked before the first byte, so a refused value leaves no partial date behind.
  if (!ValidDateTime(t)) {
    Fail("date or time out of range");
    return;
  }
  if (t.IsTimeOnly()) {
    out_ += 'T';
    AppendTime(out_, t);
  } else {
    out_ += 'D';
    char date[8];
    int y = t.year;
    // Pads the year to four digits: 33 becomes "0033".
    for (int i = 3; i >= 0; --i) {
      date[i] = static_cast<char>('0' + y % 10);
      y /= 10;
    }
    out_.append(date, 4);
    AppendTwo(out_, t.month);
    AppendTwo(out_, t.day);
    // A date at exactly midnight is written without its time part, as in "D20240305;".
    if (t.hour != 0 || t.minute != 0 || t.second != 0 || t.nanosecond != 0) {
      out_ += 'T';
      AppendTime(out_, t);
    }
  }
  // 'Z' takes the place of the ';' terminator rather than preceding it.
  out_ += t.utc ? 'Z' : ';';
}

// The caller must write exactly `count` values and then call End; nothing here checks it.
void Writer::BeginList(std::size_t count) {
  if (error_) return;
  AppendHead(out_, 'a', count, true, '{');
}

// `count` is the number of pairs, each written as key then value.
void Writer::BeginMap(std::size_t count) {
  if (error_) return;
  AppendHead(out_, 'm', count, true, '{');
}

// Returns the position of a class definition, writing it on first use. The name and the ordered
// field list must both match, so the same name with reordered fields gets a second definition.
// Indexes follow the order in which definitions are written, so each one written must add exactly
// one entry to classes_.
std::size_t Writer::ClassIndex(std::string_view name, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    const ClassDef& c = classes_[i];
    if (c.name == name &&
        std::equal(c.fields.begin(), c.fields.end(), fields.begin(), fields.end())) {
      return i;
    }
  }
  const std::size_t name_units = internal::Utf16Length(name);
  if (name_units == SIZE_MAX) {
    Fail("malformed UTF-8 class name");
    return SIZE_MAX;
  }
  // All names are checked before any output, so a failure leaves neither half a definition nor an
  // entry in classes_.
  for (std::string_view f : fields) {
    if (internal::Utf16Length(f) == SIZE_MAX) {
      Fail("malformed UTF-8 field name");
      return SIZE_MAX;
    }
  }
  // c<len>"name"<count>{s<len>"field"...}: field names always in the `s` form, and the count
  // left out when there are none, as the peers write it.
  out_ += 'c';
  if (name_units != 0) AppendUint(out_, name_units);
  out_ += '"';
  out_ += name;
  out_ += '"';
  if (!fields.empty()) AppendUint(out_, fields.size());
  out_ += '{';
  ClassDef def{std::string(name), {}};
  def.fields.reserve(fields.size());
  for (std::string_view f : fields) {
    out_ += 's';
    const std::size_t units = internal::Utf16Length(f);
    if (units != 0) AppendUint(out_, units);
    out_ += '"';
    out_ += f;
    out_ += '"';
    def.fields.emplace_back(f);
  }
  out_ += '}';
  classes_.push_back(std::move(def));
  return classes_.size() - 1;
}

void Writer::BeginObject(std::string_view class_name, std::span<const std::string_view> fields) {
  if (error_) return;
  // A new definition is written by this call, so it lands ahead of the 'o' that refers to it.
  const std::size_t index = ClassIndex(class_name, fields);
  if (index == SIZE_MAX) return;
  AppendHead(out_, 'o', index, false, '{');
}

void Writer::End() {
  if (error_) return;
  out_ += '}';
}

// Names and values are both taken in o.fields order, which is what pairs them up for the reader.
// If BeginObject fails, the Write and End calls after it do nothing.
void Writer::WriteObject(const Object& o) {
  // Field names as views, on the stack for the common small classes.
  constexpr std::size_t kInline = 16;
  std::string_view inline_names[kInline];
  std::vector<std::string_view> heap_names;
  std::span<const std::string_view> names;
  if (o.fields.size() <= kInline) {
    for (std::size_t i = 0; i < o.fields.size(); ++i) inline_names[i] = o.fields[i].name;
    names = std::span<const std::string_view>(inline_names, o.fields.size());
  } else {
    heap_names.reserve(o.fields.size());
    for (const ObjectField& f : o.fields) heap_names.emplace_back(f.name);
    names = heap_names;
  }
  BeginObject(o.class_name, names);
  for (const ObjectField& f : o.fields) Write(f.value);
  End();
}

// Scalars return from the switch; only containers reach the depth count and recurse, objects by
// way of WriteObject.
void Writer::Write(const Value& v) {
  if (error_) return;
  switch (v.kind()) {
    case Kind::kNull:
      return WriteNull();
    case Kind::kEmpty:
      return WriteEmpty();
    case Kind::kBool:
      return WriteBool(v.AsBool());
    case Kind::kInt:
      return WriteInt(v.AsInt());
    case Kind::kBigInt:
      return WriteBigInt(v.AsBigInt().digits);
    case Kind::kDouble:
      return WriteDouble(v.AsDouble());
    case Kind::kString:
      return WriteString(v.AsString());
    case Kind::kBytes:
      return WriteBytes(v.AsBytes().data);
    case Kind::kGuid:
      return WriteGuid(v.AsGuid());
    case Kind::kDateTime:
      return WriteDateTime(v.AsDateTime());
    case Kind::kList:
    case Kind::kMap:
    case Kind::kObject:
      break;
  }
  // 512 nested containers pass and the 513th fails. The decrement below also runs after a failure,
  // keeping the count balanced.
  if (++depth_ > kMaxWriteDepth) {
    Fail("value nested too deeply");
  } else if (v.is(Kind::kList)) {
    BeginList(v.AsList().size());
    for (const Value& e : v.AsList()) Write(e);
    End();
  } else if (v.is(Kind::kMap)) {
    BeginMap(v.AsMap().size());
    for (const MapEntry& e : v.AsMap()) {
      Write(e.key);
      Write(e.value);
    }
    End();
  } else {
    WriteObject(v.AsObject());
  }
  --depth_;
}

core::Result<std::string> Serialize(const Value& v) {
  std::string out;
  Writer w(out);
  w.Write(v);
  // Text written before a failure is discarded; the caller gets either the whole value or the
  // error.
  if (w.error()) return w.error();
  return out;
}

}  // namespace hprose
