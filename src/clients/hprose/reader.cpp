// The Hprose reader: every tag of the format, references and class definitions, with bounds on
// every length, count, nesting level and on the decoded size.
#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "clients/hprose/hprose.h"
#include "clients/hprose/utf8.h"

namespace hprose {
namespace {

// What a decoded value costs against ReaderOptions::max_size: its payload bytes (texts, octets)
// and, for containers, the slots of their elements; the top-level value is one more slot.
constexpr std::size_t kValueCost = sizeof(Value);

// Lengths and counts are at most 2^31 - 1.
constexpr uint64_t kMaxCount = 2147483647;

// Plain comparisons do not depend on the locale and accept any char value, including negative ones
// from non-ASCII bytes.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale whatever the process locale is, for the rare texts from_chars
// reports out of range (it then leaves the value unset; strtod gives ±HUGE_VAL or a denormal/0).
double StrtodC(const std::string& text) {
  // Created once, on first use, and kept for the life of the process. Under a locale with a
  // decimal comma, plain strtod would stop at the '.' of "1.5e400".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

// A recursive-descent parser over one input. ReadValue takes a tag octet and hands over to the
// method for that tag, which starts just after it. Methods return false after recording an error,
// and callers pass that straight up. Values are built in place in the caller's slot, because refs
// keeps pointers to those slots.
struct Reader::Impl {
  // One entry per indexed value, in the order the format numbers them: a container when it opens,
  // a string, bytes, GUID or date once it is read.
  struct Ref {
    // Holds because each container reserves its full count before reading elements, so no element
    // moves later.
    const Value* value;  // stable while the Read() that made it runs
    std::size_t cost;    // what a copy of it costs against the size limit
    bool open;           // a container whose end has not been read yet
  };
  struct ClassDef {
    std::string name;
    // Kept as Values because a field name written with `s` takes a reference index, and refs
    // points at it here. Moving a ClassDef moves the vector's buffer, not its elements, so those
    // pointers survive growth of the class table.
    std::vector<Value> fields;  // field names, kString (or kEmpty)
  };

  std::string_view in;
  // Runs on across Read() calls; the tables, `used`, `depth` and `error` start afresh in each.
  std::size_t pos = 0;
  ReaderOptions options;
  std::vector<Ref> refs;
  std::vector<ClassDef> classes;
  // Bytes charged so far in this Read(); it only grows, and differences of it give the cost of a
  // single value.
  std::size_t used = 0;
  int depth = 0;
  core::Error error;

  std::size_t Remaining() const { return in.size() - pos; }

  // Keeps the first error, so a later failure on the way out cannot hide the cause. The result is
  // false in every case, which lets callers write `return Fail(...)`.
  bool FailAt(std::size_t at, std::string_view what) {
    if (!error) {
      error = core::Error::New("hprose: " + std::string(what) + " at offset " + std::to_string(at));
    }
    return false;
  }
  bool Fail(std::string_view what) { return FailAt(pos, what); }
  bool Truncated() { return Fail("unexpected end of input"); }

  // A missing octet and a wrong one give different errors; in both cases pos stays where it is.
  bool Expect(char c) {
    if (pos >= in.size()) return Truncated();
    if (in[pos] != c) return Fail(std::string("expected '") + c + "'");
    ++pos;
    return true;
  }

  // Call it before the allocation or copy it pays for. The test subtracts instead of adding so
  // that it cannot overflow: with a limit of 100 and 90 used, a cost of 10 passes and 11 fails.
  bool Charge(std::size_t cost) {
    if (cost > options.max_size || used > options.max_size - cost) {
      return Fail("decoded value exceeds the size limit");
    }
    used += cost;
    return true;
  }

  // UINT: "0" or a non-zero digit followed by digits, at most kMaxCount.
  bool ReadUint(uint64_t& v) {
    if (pos >= in.size()) return Truncated();
    if (!IsDigit(in[pos])) return Fail("expected a number");
    const std::size_t start = pos;
    v = 0;
    while (pos < in.size() && IsDigit(in[pos])) {
      v = v * 10 + static_cast<uint64_t>(in[pos] - '0');
      ++pos;
      // Tested after each digit, so v is at most ten times kMaxCount plus 9 and a long run of
      // digits cannot overflow it. The callers' sums such as 2 * n + 1 rely on this bound too.
      if (v > kMaxCount) return FailAt(start, "number too large");
    }
    if (in[start] == '0' && pos - start > 1) return FailAt(start, "number with a leading zero");
    return true;
  }

  // A length or count that may be left out when 0, then the octet `next`.
  bool ReadCount(uint64_t& n, char next) {
    n = 0;
    // Without a digit n stays 0 and only `next` is required, so `a{}` and `a0{}` read alike.
    if (pos < in.size() && IsDigit(in[pos]) && !ReadUint(n)) return false;
    return Expect(next);
  }

  // An index (reference or class) then `next`.
  bool ReadIndex(uint64_t& n, char next) { return ReadUint(n) && Expect(next); }

  // SINT ';': any number of signs, then a UINT of any size; the digits are returned as a view.
  bool ReadSigned(bool& negative, std::string_view& digits) {
    negative = false;
    while (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) {
      // Each '-' flips the sign, so "--5" is 5 and "+-5" is -5.
      negative ^= in[pos] == '-';
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < in.size() && IsDigit(in[pos])) ++pos;
    if (pos == start) return pos >= in.size() ? Truncated() : Fail("expected digits");
    // A view into the input: ReadLong may need digits beyond 64 bits, so no number is made here.
    digits = in.substr(start, pos - start);
    if (digits.size() > 1 && digits.front() == '0')
      return FailAt(start, "number with a leading zero");
    return Expect(';');
  }

  // The magnitude of `digits` as an int64 with the sign applied; false when out of range.
  static bool ToInt64(bool negative, std::string_view digits, int64_t& v) {
    uint64_t m = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), m);
    // The digits are already checked, so the only failure left is a magnitude beyond uint64.
    if (r.ec != std::errc()) return false;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative) {
      if (m > kMax) return false;
      v = static_cast<int64_t>(m);
    } else {
      if (m > kMax + 1) return false;
      // The magnitude 9223372036854775808 fits int64 only with a minus sign, and it cannot be cast
      // first and negated afterwards, so the minimum is given directly.
      v = m == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m);
    }
    return true;
  }

  bool ReadInteger(Value& out) {
    // The tag is already consumed, so pos - 1 is its offset; errors about the whole number point
    // there.
    const std::size_t start = pos - 1;
    bool negative;
    std::string_view digits;
    if (!ReadSigned(negative, digits)) return false;
    int64_t v;
    if (!ToInt64(negative, digits, v)) return FailAt(start, "integer out of range");
    out = Value(v);
    return true;
  }

  bool ReadLong(Value& out) {
    bool negative;
    std::string_view digits;
    if (!ReadSigned(negative, digits)) return false;
    int64_t v;
    // The value decides the kind, not the tag: `l5;` gives a kInt, and only numbers beyond int64
    // become a BigInt.
    if (ToInt64(negative, digits, v)) {
      out = Value(v);
      return true;
    }
    // The extra byte is for a possible minus sign.
    if (!Charge(digits.size() + 1)) return false;
    BigInt big;
    big.digits.reserve(digits.size() + 1);
    if (negative) big.digits += '-';
    big.digits += digits;
    out = Value(std::move(big));
    return true;
  }

  // d number ';' as the peers write it: signs, digits with an optional fraction and an optional
  // exponent (either case), and forms such as ".5" and "1e+21".
  bool ReadDouble(Value& out) {
    const std::size_t start = pos - 1;
    bool negative = false;
    // Signs are taken here because from_chars refuses a leading '+' and repeated signs.
    while (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) {
      negative ^= in[pos] == '-';
      ++pos;
    }
    const std::size_t body = pos;
    while (pos < in.size() && in[pos] != ';') {
      const char c = in[pos];
      // Restricting the characters also keeps out "inf", "nan" and spaces; the exact form is left
      // to from_chars below.
      if (!IsDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
        return Fail("malformed double");
      }
      ++pos;
    }
    if (pos >= in.size()) return Truncated();
    const std::string_view t = in.substr(body, pos - body);
    ++pos;  // ';'
    // Refuses an empty number and one that starts with its exponent, such as "e5".
    if (t.empty() || !(IsDigit(t.front()) || t.front() == '.')) {
      return FailAt(start, "malformed double");
    }
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // from_chars stops at the first character that does not fit, so "1.2.3" ends early and is
    // refused. Out of range still counts as well formed.
    if (r.ptr != t.data() + t.size() ||
        (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return FailAt(start, "malformed double");
    }
    // "1e400" becomes infinity and "1e-400" becomes 0, instead of an error.
    if (r.ec == std::errc::result_out_of_range) v = StrtodC(std::string(t));
    // The sign is applied to the finished number, so "-0" keeps its negative zero.
    out = Value(negative ? -v : v);
    return true;
  }

  // The UTF-8 text of `units` UTF-16 units, then the closing '"'.
  bool ReadUtf16Counted(uint64_t units, std::string_view& text) {
    // A UTF-16 unit takes at least one byte of UTF-8, so a count above the bytes left can never be
    // met.
    if (units > Remaining()) return Fail("string length exceeds the input");
    const std::size_t start = pos;
    std::size_t i = pos;
    uint64_t seen = 0;
    while (seen < units) {
      if (i >= in.size()) {
        pos = i;
        return Truncated();
      }
      if (static_cast<unsigned char>(in[i]) < 0x80) {
        ++i;
        ++seen;
        continue;
      }
      const std::size_t n = internal::SequenceLength(in, i);
      if (n == 0) return FailUtf8(i);
      // A four-byte sequence is a surrogate pair in UTF-16 and counts as two units; shorter ones
      // count as one. With one unit declared, such a character brings seen to 2 and is refused.
      seen += n == 4 ? 2 : 1;
      if (seen > units) return FailAt(i, "string length splits a surrogate pair");
      i += n;
    }
    pos = i;
    // The closing quote is what shows that the declared length was right.
    if (!Expect('"')) return false;
    text = in.substr(start, i - start);
    return true;
  }

  // Malformed UTF-8 at i, or a sequence cut off by the end of the input.
  bool FailUtf8(std::size_t i) {
    const auto c0 = static_cast<unsigned char>(in[i]);
    // The length the lead byte announces. An input that ends in E4 B8 wants three bytes and has
    // two, so it is reported as truncated at the end of the input; the same two bytes followed by
    // '"' are malformed.
    const std::size_t want = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 1;
    if (want > 1 && in.size() - i < want) {
      bool prefix_ok = true;
      for (std::size_t k = i + 1; k < in.size(); ++k) {
        prefix_ok &= (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80;
      }
      if (prefix_ok) {
        pos = in.size();
        return Truncated();
      }
    }
    return FailAt(i, "malformed UTF-8");
  }

  bool ReadStringBody(Value& out) {
    uint64_t units = 0;
    std::string_view text;
    if (!ReadCount(units, '"') || !ReadUtf16Counted(units, text)) return false;
    // The text is still a view at this point; the copy is made only after the charge.
    if (!Charge(text.size())) return false;
    out = Value(std::string(text));
    return true;
  }

  bool ReadChar(Value& out) {
    if (pos >= in.size()) return Truncated();
    const std::size_t n = internal::SequenceLength(in, pos);
    if (n == 0) return FailUtf8(pos);
    // `u` carries exactly one UTF-16 unit, and a four-byte sequence would need two.
    if (n == 4) return Fail("character outside the BMP after 'u'");
    // Not charged: it is at most three bytes in a slot already paid for. It takes no reference
    // index either, unlike `s`.
    out = Value(std::string(in.substr(pos, n)));
    pos += n;
    return true;
  }

  bool ReadBytesBody(Value& out) {
    uint64_t n = 0;
    if (!ReadCount(n, '"')) return false;
    // The 1 is for the closing quote. The length counts octets here, not UTF-16 units.
    if (n + 1 > Remaining()) return Fail("bytes length exceeds the input");
    if (!Charge(n)) return false;
    Bytes b{std::string(in.substr(pos, n))};
    pos += n;
    if (!Expect('"')) return false;
    out = Value(std::move(b));
    return true;
  }

  bool ReadGuidBody(Value& out) {
    if (!Expect('{')) return false;
    // 36 characters of text and the closing brace.
    if (Remaining() < 37) return Fail("GUID cut short");
    auto g = Guid::Parse(in.substr(pos, 36));
    if (!g) return Fail("malformed GUID");
    pos += 36;
    if (!Expect('}')) return false;
    out = Value(*g);
    return true;
  }

  // Takes exactly `count` digits, leading zeros allowed. Callers ask for at most four, so v cannot
  // overflow.
  bool ReadFixedDigits(int count, int& v) {
    v = 0;
    for (int i = 0; i < count; ++i, ++pos) {
      if (pos >= in.size()) return Truncated();
      if (!IsDigit(in[pos])) return Fail("expected a digit");
      v = v * 10 + (in[pos] - '0');
    }
    return true;
  }

  bool ReadTime(DateTime& t) {
    const std::size_t start = pos;
    if (!ReadFixedDigits(2, t.hour) || !ReadFixedDigits(2, t.minute) ||
        !ReadFixedDigits(2, t.second)) {
      return false;
    }
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return FailAt(start, "time out of range");
    if (pos < in.size() && in[pos] == '.') {
      ++pos;
      const std::size_t frac = pos;
      int64_t v = 0;
      while (pos < in.size() && IsDigit(in[pos]) && pos - frac < 9) v = v * 10 + (in[pos++] - '0');
      const std::size_t digits = pos - frac;
      // Tested before the digit count, so a fraction cut off by the end of the input is reported
      // as truncated and not as malformed.
      if (pos >= in.size()) return Truncated();
      if (digits != 3 && digits != 6 && digits != 9) {
        return Fail("fraction of a second must have 3, 6 or 9 digits");
      }
      // Scales to nanoseconds: ".123" gives v = 123, and six more factors of ten make it
      // 123000000.
      for (std::size_t k = digits; k < 9; ++k) v *= 10;
      t.nanosecond = static_cast<int>(v);
    }
    return true;
  }

  // Consumes the closing octet of a date or time; for ';' utc keeps its default of false.
  bool ReadZone(DateTime& t) {
    if (pos >= in.size()) return Truncated();
    if (in[pos] == 'Z') {
      t.utc = true;
    } else if (in[pos] != ';') {
      return Fail("expected ';' or 'Z' after a date or time");
    }
    ++pos;
    return true;
  }

  bool ReadDateBody(Value& out) {
    DateTime t;
    const std::size_t start = pos;
    if (!ReadFixedDigits(4, t.year) || !ReadFixedDigits(2, t.month) || !ReadFixedDigits(2, t.day)) {
      return false;
    }
    // With month and day at least 1, a decoded date is never mistaken for a time of day, even in
    // year 0.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) {
      return FailAt(start, "date out of range");
    }
    if (pos < in.size() && in[pos] == 'T') {
      ++pos;
      if (!ReadTime(t)) return false;
    }
    if (!ReadZone(t)) return false;
    out = Value(t);
    return true;
  }

  bool ReadTimeBody(Value& out) {
    // Year, month and day stay 0, which is what marks the value as a time of day.
    DateTime t;
    if (!ReadTime(t) || !ReadZone(t)) return false;
    out = Value(t);
    return true;
  }

  // Paired with Close. It bounds the recursion of ReadValue and so the stack. A failed read skips
  // Close, which does no harm because the next Read() sets depth back to 0.
  bool Enter() {
    if (++depth > options.max_depth) return Fail("nesting too deep");
    return true;
  }

  // Marks the container at reference index `ref` complete, with the cost of copying it.
  void Close(std::size_t ref, std::size_t used_before) {
    // Reached by index because refs may have grown, and moved, while the elements were read.
    refs[ref].open = false;
    // Everything charged since the container began, nested values included, since a copy
    // duplicates all of it.
    refs[ref].cost = used - used_before;
    --depth;
  }

  bool ReadListBody(Value& out) {
    const std::size_t used_before = used;
    uint64_t n = 0;
    if (!ReadCount(n, '{')) return false;
    // An element takes at least one octet, and the closing brace one more. A count of 0 is left to
    // Expect, which reports a missing brace.
    if (n != 0 && n + 1 > Remaining()) return Fail("list count exceeds the input");
    if (!Enter() || !Charge(n * sizeof(Value))) return false;
    out = Value(List{});
    List& list = out.AsList();
    // Needed for correctness, not only speed: refs points at elements, and a reallocation would
    // leave those pointers dangling.
    list.reserve(n);
    const std::size_t ref = refs.size();
    // Registered before its elements, so the list takes the lower index. In `a2{s2"ab"r1;}` the
    // list is 0 and the string 1, and r1 yields a second "ab". While open is true, a reference
    // back to the list is refused.
    refs.push_back({&out, 0, true});
    for (uint64_t i = 0; i < n; ++i) {
      list.emplace_back();
      if (!ReadValue(list.back())) return false;
    }
    if (!Expect('}')) return false;
    Close(ref, used_before);
    return true;
  }

  bool ReadMapBody(Value& out) {
    const std::size_t used_before = used;
    uint64_t n = 0;
    if (!ReadCount(n, '{')) return false;
    // A key and a value take at least one octet each, plus the closing brace.
    if (n != 0 && 2 * n + 1 > Remaining()) return Fail("map count exceeds the input");
    if (!Enter() || !Charge(n * sizeof(MapEntry))) return false;
    out = Value(Map{});
    Map& map = out.AsMap();
    map.reserve(n);
    const std::size_t ref = refs.size();
    refs.push_back({&out, 0, true});
    for (uint64_t i = 0; i < n; ++i) {
      // Entries are appended as they come; a repeated key is kept as a further entry and not
      // merged.
      map.emplace_back();
      if (!ReadValue(map.back().key) || !ReadValue(map.back().value)) return false;
    }
    if (!Expect('}')) return false;
    Close(ref, used_before);
    return true;
  }

  // c len "name" [count] { field names }: not a value; the value it precedes follows.
  bool ReadClassDef() {
    uint64_t units = 0;
    std::string_view name;
    if (!ReadCount(units, '"') || !ReadUtf16Counted(units, name)) return false;
    uint64_t n = 0;
    if (!ReadCount(n, '{')) return false;
    if (n != 0 && n + 1 > Remaining()) return Fail("class field count exceeds the input");
    if (!Charge(name.size() + n * sizeof(Value))) return false;
    ClassDef def{std::string(name), {}};
    def.fields.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      if (pos >= in.size()) return Truncated();
      const char tag = in[pos];
      // Tested before reading: a nested `c` or container would recurse without counting against
      // this definition's depth. A reference may still lead to something that is not text, hence
      // the second test after the read.
      if (tag != 's' && tag != 'u' && tag != 'r' && tag != 'e') {
        return Fail("class field name is not a string");
      }
      const std::size_t at = pos;
      def.fields.emplace_back();
      if (!ReadValue(def.fields.back())) return false;
      if (!def.fields.back().is_text()) return FailAt(at, "class field name is not a string");
    }
    if (!Expect('}')) return false;
    // Added only when complete, so class indexes follow the order in which definitions end.
    classes.push_back(std::move(def));
    return true;
  }

  bool ReadObjectBody(Value& out) {
    const std::size_t used_before = used;
    const std::size_t at = pos - 1;
    uint64_t index = 0;
    if (!ReadIndex(index, '{')) return false;
    if (index >= classes.size()) return FailAt(at, "object of an undefined class");
    // Copy what is needed: reading field values may define more classes and move the table.
    const std::size_t nfields = classes[index].fields.size();
    std::size_t names = classes[index].name.size();
    // Every object holds its own copy of the class name and field names, so they are charged per
    // object and not once per class.
    for (const Value& f : classes[index].fields) names += f.AsString().size();
    if (!Enter() || !Charge(names + nfields * sizeof(ObjectField))) return false;
    out = Value(Object{classes[index].name, {}});
    Object& obj = out.AsObject();
    obj.fields.reserve(nfields);
    const std::size_t ref = refs.size();
    refs.push_back({&out, 0, true});
    for (std::size_t i = 0; i < nfields; ++i) {
      // The class is looked up again by index in each round, because a reference to the table
      // entry could dangle after the previous field. The reserve above keeps obj.fields itself in
      // place.
      obj.fields.push_back({classes[index].fields[i].AsString(), Value()});
      if (!ReadValue(obj.fields.back().value)) return false;
    }
    if (!Expect('}')) return false;
    Close(ref, used_before);
    return true;
  }

  bool ReadRef(Value& out) {
    const std::size_t at = pos - 1;
    uint64_t index = 0;
    if (!ReadIndex(index, ';')) return false;
    if (index >= refs.size()) return FailAt(at, "reference to an unknown index");
    const Ref& r = refs[index];
    // An open container is only partly read, and copying it into itself would have no end.
    if (r.open) return FailAt(at, "cyclic reference");
    // Charged for each use, so repeated references to a large value soon reach the limit. The
    // reference itself takes no new index.
    if (!Charge(r.cost)) return false;
    out = *r.value;
    return true;
  }

  bool ReadValue(Value& out) {
    // Loops only after a class definition, which yields no value; several may stand in a row
    // before the object.
    for (;;) {
      if (pos >= in.size()) return Truncated();
      const char tag = in[pos++];
      // A string, bytes, GUID or date takes the next reference index once it is read.
      const std::size_t before = used;
      // The argument is evaluated before the call, so `used` already includes the payload. A GUID
      // or date adds nothing, as its slot is already paid for.
      auto indexed = [&](bool ok) {
        if (ok) refs.push_back({&out, used - before, false});
        return ok;
      };
      switch (tag) {
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          out = Value(int64_t{tag - '0'});
          return true;
        case 'i':
          return ReadInteger(out);
        case 'l':
          return ReadLong(out);
        case 'd':
          return ReadDouble(out);
        case 'N':
          out = Value(std::numeric_limits<double>::quiet_NaN());
          return true;
        case 'I':
          if (pos >= in.size()) return Truncated();
          if (in[pos] != '+' && in[pos] != '-') return Fail("expected '+' or '-' after 'I'");
          out = Value(in[pos++] == '+' ? std::numeric_limits<double>::infinity()
                                       : -std::numeric_limits<double>::infinity());
          return true;
        case 't':
        case 'f':
          out = Value(tag == 't');
          return true;
        case 'n':
          out = Value();
          return true;
        case 'e':
          out = Value::Empty();
          return true;
        case 'u':
          return ReadChar(out);
        case 's':
          // Takes an index even for `s""`, whereas `e` and `u` take none; the numbering must match
          // the writer's or later references point at the wrong value.
          return indexed(ReadStringBody(out));
        case 'b':
          return indexed(ReadBytesBody(out));
        case 'g':
          return indexed(ReadGuidBody(out));
        case 'D':
          return indexed(ReadDateBody(out));
        case 'T':
          return indexed(ReadTimeBody(out));
        case 'a':
          return ReadListBody(out);
        case 'm':
          return ReadMapBody(out);
        case 'o':
          return ReadObjectBody(out);
        case 'r':
          return ReadRef(out);
        case 'c':
          if (!ReadClassDef()) return false;
          continue;  // the value the class was defined for
        default:
          return FailAt(pos - 1, "unexpected tag");
      }
    }
  }
};

Reader::Reader(std::string_view input, ReaderOptions options) : impl_(new Impl) {
  impl_->in = input;
  impl_->options = options;
  impl_->refs.reserve(16);
}

// Defined here, where Impl is complete. Copying a Reader is disabled, so the pointer has a single
// owner.
Reader::~Reader() { delete impl_; }

core::Result<Value> Reader::Read() {
  Impl& m = *impl_;
  // Clearing also drops pointers left from the previous Read(), whose value has since been moved
  // away.
  m.refs.clear();
  m.classes.clear();
  // Pays for the slot of the top-level value; containers pay for the slots of their elements.
  m.used = kValueCost;
  m.depth = 0;
  m.error = core::Error();
  Value v;
  if (!m.ReadValue(v)) return m.error;
  return v;
}

core::Result<std::string> Reader::ReadString() {
  const std::size_t at = impl_->pos;
  auto v = Read();
  if (!v) return v.error();
  // The value is already consumed at this point, so after this error the reader stands behind it,
  // not at the offset named.
  if (!v->is_text()) {
    return core::Error::New("hprose: expected a string at offset " + std::to_string(at));
  }
  if (v->is(Kind::kEmpty)) return std::string();
  // v is a local, non-const value, so the cast is well defined and the text can be moved out. The
  // empty kind has returned above because it holds no string of its own to move.
  return std::move(const_cast<std::string&>(v->AsString()));
}

core::Result<List> Reader::ReadList() {
  const std::size_t at = impl_->pos;
  auto v = Read();
  if (!v) return v.error();
  if (!v->is(Kind::kList)) {
    return core::Error::New("hprose: expected a list at offset " + std::to_string(at));
  }
  // Moves the elements out of the local value, so a large list is not copied.
  return std::move(v->AsList());
}

std::optional<char> Reader::Peek() const {
  if (impl_->pos >= impl_->in.size()) return std::nullopt;
  return impl_->in[impl_->pos];
}

// A mismatch or the end of input changes nothing and records no error, so a caller can try one tag
// after another.
bool Reader::Consume(char tag) {
  if (impl_->pos >= impl_->in.size() || impl_->in[impl_->pos] != tag) return false;
  ++impl_->pos;
  return true;
}

bool Reader::AtEnd() const { return impl_->pos >= impl_->in.size(); }

std::size_t Reader::offset() const { return impl_->pos; }

core::Result<Value> Unserialize(std::string_view input, ReaderOptions options) {
  Reader r(input, options);
  auto v = r.Read();
  // A failed read keeps its own error. For the input "12" the value is 1, since a bare digit is a
  // whole value, and the error names offset 1.
  if (v && !r.AtEnd()) {
    return core::Error::New("hprose: data after the value at offset " + std::to_string(r.offset()));
  }
  return v;
}

}  // namespace hprose
