/*
 * Turns format strings and type-erased arguments into text by Go's printf rules. VSprintf parses
 * each verb into a Directive and hands it to the argument's PrintTo, which reaches the appenders
 * here through the Print template of the header. Numbers do their own zero padding, because zeros
 * belong between sign and digits; VSprintf adds blanks afterwards around the finished value.
 * Mistakes in a format become visible "%!" marks in the output instead of failures. All appenders
 * add to the end of the caller's string and keep no state between calls.
 */
#include "core/text.h"

#include <cmath>
#include <cstdio>

#include "core/ascii.h"

namespace text {
namespace {

constexpr const char* kLowerDigits = core::kHexLower;
constexpr const char* kUpperDigits = core::kHexUpper;

// Number of UTF-8 code points in s (Go pads by runes, not bytes).
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void AppendDigits(std::string& out, uint64_t v, unsigned base, bool upper) {
  // Base 2 is the longest case, with 64 digits for a full uint64_t.
  char buf[72];
  char* end = buf + sizeof buf;
  char* p = end;
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  // The digits come out lowest first, so the buffer fills from its end. Testing after the first
  // pass makes zero print as "0".
  do {
    *--p = digits[v % base];
    v /= base;
  } while (v != 0);
  out.append(p, end);
}

// Puts sign, prefix and digits together with Go's zero padding and precision rules.
void AppendNumber(std::string& out, bool negative, uint64_t magnitude, const Directive& s,
                  unsigned base, bool upper, std::string_view prefix) {
  std::string digits;
  // An explicit precision of 0 prints the value 0 as no digits at all.
  if (!(s.precision == 0 && magnitude == 0)) AppendDigits(digits, magnitude, base, upper);
  if (s.precision > 0 && digits.size() < static_cast<std::size_t>(s.precision)) {
    digits.insert(0, s.precision - digits.size(), '0');
  }
  std::string head;
  if (negative) {
    head = "-";
  } else if (s.plus) {
    head = "+";
  } else if (s.space) {
    head = " ";
  }
  head += prefix;
  // Zero padding applies only without '-' and without a precision. The sign and prefix count
  // towards the width: -42 under "%05d" has head "-" and digits "42", so two zeros go in and the
  // result is "-0042".
  if (s.zero && !s.minus && s.precision < 0 && s.width > 0) {
    const std::size_t total = head.size() + digits.size();
    if (total < static_cast<std::size_t>(s.width)) digits.insert(0, s.width - total, '0');
  }
  out += head;
  out += digits;
}

void AppendRune(std::string& out, uint32_t r) {
  // Surrogates and values above U+10FFFF have no UTF-8 form and become the replacement character
  // U+FFFD. The branches below then pick one to four bytes; U+20AC takes three, E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t DecodeRune(std::string_view s, std::size_t i, uint32_t& r) {
  // The caller must pass i below s.size(); later bytes are bounds-checked by cont, so a sequence
  // cut off at the end counts as invalid.
  const auto c0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c0 < 0x80) {
    r = c0;
    return 1;
  }
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    r = ((c0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    r = ((c0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    // Rejects overlong forms and surrogates, which the lead byte alone does not rule out.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = ((c0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
        (s[i + 3] & 0x3F);
    // F0 can start an overlong form and F4 can pass U+10FFFF, so the decoded value is checked too.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void AppendQuotedRune(std::string& out, uint32_t r) {
  out += '\'';
  switch (r) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        out += kLowerDigits[r >> 4];
        out += kLowerDigits[r & 15];
      } else {
        AppendRune(out, r);
      }
  }
  out += '\'';
}

// Go's %v/%g with the shortest representation that reads back exactly.
void AppendShortestFloat(std::string& out, double v, int exp_threshold) {
  char buf[64];
  // The value must be finite: for "inf" or "nan" there is no exponent to parse and std::stoi would
  // throw. AppendFloat handles those before calling.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  const auto e_pos = sci.find('e');
  std::string mantissa(sci.substr(0, e_pos));
  const int exp = std::stoi(std::string(sci.substr(e_pos + 1)));
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  // Dropping the point leaves bare digits, and exp says where the point belongs: 1234.5 arrives as
  // "1.2345e+03" and gives digits "12345" with exp 3.
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  if (exp < -4 || exp >= exp_threshold) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, so a million prints as "1e+06".
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    // For 0.00025 the digits are "25" and exp is -4, so three zeros follow "0.".
    out.append(-exp - 1, '0');
    // The digits themselves need no change here, since the first one is never zero for a value
    // below 1 with a negative exponent.
    out += digits;
  } else if (static_cast<std::size_t>(exp + 1) >= digits.size()) {
    out += digits;
    // All digits lie before the point: 1500 has digits "15" and exp 3, so two zeros fill it up and
    // no point is printed.
    out.append(exp + 1 - digits.size(), '0');
  } else {
    // The first exp + 1 digits form the whole part: "12345" with exp 3 splits into "1234" and "5".
    out.append(digits, 0, exp + 1);
    out += '.';
    out.append(digits, exp + 1);
  }
}

}  // namespace

void AppendBadVerb(std::string& out, const Directive& s, std::string_view type,
                   std::string_view value) {
  // A text "abc" under %d gives "%!d(string=abc)".
  out += "%!";
  out += s.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

namespace {

// Both integer kinds: `raw` is the value's bits (for %c and %q), `negative` and `magnitude`
// its sign and size; unsigned values print in hexadecimal under %#v, as Go prints them.
void AppendInteger(std::string& out, uint64_t raw, bool negative, uint64_t magnitude,
                   bool is_unsigned, const Directive& s) {
  switch (s.verb) {
    case 'v':
      if (is_unsigned && s.sharp_v) {
        AppendNumber(out, false, magnitude, s, 16, false, "0x");
      } else {
        AppendNumber(out, negative, magnitude, s, 10, false, "");
      }
      break;
    case 'd':
      AppendNumber(out, negative, magnitude, s, 10, false, "");
      break;
    case 'x':
      AppendNumber(out, negative, magnitude, s, 16, false, s.sharp ? "0x" : "");
      break;
    case 'X':
      AppendNumber(out, negative, magnitude, s, 16, true, s.sharp ? "0X" : "");
      break;
    case 'o':
      AppendNumber(out, negative, magnitude, s, 8, false, s.sharp ? "0" : "");
      break;
    case 'b':
      AppendNumber(out, negative, magnitude, s, 2, false, "");
      break;
    case 'c':
      AppendRune(out, static_cast<uint32_t>(raw));
      break;
    case 'q':
      AppendQuotedRune(out, static_cast<uint32_t>(raw));
      break;
    default: {
      std::string value;
      // The default Directive keeps the flags and width of the rejected verb out of the value
      // shown inside the mark.
      AppendNumber(value, negative, magnitude, Directive{}, 10, false, "");
      AppendBadVerb(out, s, is_unsigned ? "uint" : "int", value);
    }
  }
}

}  // namespace

void AppendInt(std::string& out, int64_t v, const Directive& s) {
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63 does
  // not fit in int64_t.
  const uint64_t magnitude = negative ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  AppendInteger(out, static_cast<uint64_t>(v), negative, magnitude, false, s);
}

void AppendUint(std::string& out, uint64_t v, const Directive& s) {
  AppendInteger(out, v, false, v, true, s);
}

void AppendFloat(std::string& out, double v, const Directive& s) {
  // NaN and the infinities return before the verb and the zero padding are looked at, so a width
  // fills them with blanks in VSprintf, not zeros.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? (s.plus ? "+Inf" : "+Inf") : "-Inf";
    return;
  }
  std::string body;
  switch (s.verb) {
    case 'v':
    case 'g':
      if (s.precision < 0) {
        // Go's shortest %g: the exponent form from 1e+06 up and below 1e-04.
        AppendShortestFloat(body, v, 6);
      } else {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*g", s.precision, v);
        body = buf;
      }
      break;
    case 'f':
    case 'F': {
      char buf[512];
      std::snprintf(buf, sizeof buf, "%.*f", s.precision < 0 ? 6 : s.precision, v);
      body = buf;
      break;
    }
    case 'e':
    case 'E': {
      char buf[512];
      std::snprintf(buf, sizeof buf, s.verb == 'e' ? "%.*e" : "%.*E",
                    s.precision < 0 ? 6 : s.precision, v);
      body = buf;
      break;
    }
    default: {
      std::string value;
      AppendShortestFloat(value, v, 6);
      AppendBadVerb(out, s, "float64", value);
      return;
    }
  }
  // A negative body already has its sign, including negative zero.
  if (s.plus && body[0] != '-') body.insert(0, "+");
  if (s.zero && !s.minus && s.width > 0 && body.size() < static_cast<std::size_t>(s.width)) {
    // Zeros go after the sign: -3.14159 under "%08.2f" gives "-3.14", then three zeros at position
    // 1 make "-0003.14".
    const std::size_t sign = (body[0] == '-' || body[0] == '+') ? 1 : 0;
    body.insert(sign, s.width - body.size(), '0');
  }
  out += body;
}

void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (std::size_t i = 0; i < v.size();) {
    uint32_t r = 0;
    const std::size_t n = DecodeRune(v, i, r);
    // An invalid byte is escaped alone and decoding resumes at the very next byte, so one bad byte
    // does not swallow valid text after it.
    if (n == 0) {
      const auto c = static_cast<unsigned char>(v[i]);
      out += "\\x";
      out += kLowerDigits[c >> 4];
      out += kLowerDigits[c & 15];
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kLowerDigits[r >> 4];
          out += kLowerDigits[r & 15];
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xFEFF) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kLowerDigits[(r >> shift) & 15];
        } else {
          // Other runes are copied as their original bytes, without being encoded again.
          out.append(v.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

std::string VSprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  const std::size_t n = format.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // A '%' at the very end of the format has no verb to read.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Directive s;
    // Flags may come in any order and repeat. A leading '0' is taken here, so "%08d" means the
    // zero flag with width 8.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '+') {
        s.plus = true;
      } else if (c == '#') {
        s.sharp = true;
      } else if (c == '-') {
        s.minus = true;
      } else if (c == '0') {
        s.zero = true;
      } else if (c == ' ') {
        s.space = true;
      } else {
        break;
      }
    }
    while (i < n && format[i] >= '0' && format[i] <= '9') {
      // The width starts at -1 for "not given", so the first digit must start from 0. The cap on
      // the next line keeps a long run of digits from overflowing int.
      s.width = (s.width < 0 ? 0 : s.width) * 10 + (format[i] - '0');
      if (s.width > 100000) s.width = 100000;
      ++i;
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, unlike the -1 of a missing precision.
      s.precision = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        s.precision = s.precision * 10 + (format[i] - '0');
        if (s.precision > 100000) s.precision = 100000;
        ++i;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = format[i++];
    if (s.verb == 'v') {
      // As in Go, %+v and %#v change the value's form, not the sign or the base.
      s.plus_v = s.plus;
      s.sharp_v = s.sharp;
      s.plus = s.sharp = false;
    }
    // "%%" is handled before the argument check, so it uses up no argument.
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    // Remembers where this value begins, so that its length can be measured and blanks inserted in
    // front of it.
    const std::size_t start = out.size();
    args[next++].PrintTo(out, s);
    if (s.width > 0) {
      // A number already filled with zeros has reached the width and gets no blanks here.
      // Otherwise 42 under "%5d" gets three in front, and under "%-5d" three behind.
      const std::size_t runes = RuneCount(std::string_view(out).substr(start));
      if (runes < static_cast<std::size_t>(s.width)) {
        const std::size_t pad = s.width - runes;
        if (s.minus) {
          out.append(pad, ' ');
        } else {
          out.insert(start, pad, ' ');
        }
      }
    }
  }
  // Arguments left over are listed with their types: format "done" with an int64_t 3 gives
  // "done%!(EXTRA int64=3)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].Type();
      out += '=';
      args[k].PrintTo(out, Directive{});
    }
    out += ')';
  }
  return out;
}

std::string VSprint(std::span<const Arg> args) {
  std::string out;
  bool prev_text = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const bool is_text = args[k].IsText();
    // The values "x", 1, 2 give "x1 2": 1 follows a text, while 1 and 2 are both numbers.
    if (k > 0 && !is_text && !prev_text) out += ' ';
    args[k].PrintTo(out, Directive{});
    prev_text = is_text;
  }
  return out;
}

}  // namespace text
