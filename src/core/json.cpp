/*
 * Appends strings and floating-point numbers to JSON output. Strings are scanned once: ASCII is
 * copied or escaped, and longer sequences are checked as UTF-8 before they are copied. Numbers are
 * formatted in a local buffer and then adjusted.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

#include "core/ascii.h"

namespace core::json {

void AppendString(std::string& out, std::string_view s) {
  constexpr const char* kHex = core::kHexLower;
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: copy when valid, else U+FFFD (as Go does).
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // A stray continuation byte has length 0 and fails here. The size test must come before the
    // loop, which reads up to len - 1 bytes ahead.
    bool valid = len > 0 && i + len <= s.size() && !(c == 0xC0 || c == 0xC1 || c > 0xF4);
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid && len == 3) {
      // E2 80 A8 gives 0x2000 + 0 + 0x28 = 0x2028, one of the two separators escaped below.
      const uint32_t r = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      // Overlong forms and surrogate halves are not valid UTF-8.
      if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) valid = false;
      if (valid && (r == 0x2028 || r == 0x2029)) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        i += 3;
        continue;
      }
    }
    if (valid && len == 4) {
      const uint32_t r = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                         (s[i + 3] & 0x3F);
      if (r < 0x10000 || r > 0x10FFFF) valid = false;
    }
    if (valid && len == 2 && c < 0xC2) valid = false;
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\ufffd";
      // Advances one byte only, so a cut-off E2 80 at the end gives two replacement characters.
      ++i;
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Go: fixed notation for 1e-6 <= |v| < 1e21, else the exponent form.
  const auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                       : std::chars_format::fixed;
  // Without a precision, to_chars writes the shortest digits that read back as v.
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // Go writes "1e-7", not "1e-07".
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For "1e-07" the 7 moves over the 0 and the length drops from 5 to 4.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace core::json
