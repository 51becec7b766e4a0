// Small ASCII text helpers shared by the parsers and codecs: case-insensitive comparison (as
// HTTP header names and media types compare), trimming, hexadecimal digits, percent-decoding,
// Go's url.QueryEscape and joining. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// True when `a` and `b` are equal with ASCII letters compared without case.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// `s` without the leading and trailing characters that are in `blanks`.
constexpr std::string_view TrimAscii(std::string_view s, std::string_view blanks = " \t") {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends two hexadecimal digits per byte.
void AppendHex(std::string& out, std::span<const uint8_t> bytes, bool upper = false);
std::string Hex(std::span<const uint8_t> bytes, bool upper = false);

// Percent-decoding: "%XX" (either case) becomes its byte and, with `plus_is_blank` (a query
// component), "+" a blank. Writes at most in.size() bytes at `out` and returns their count; a
// "%" without two hexadecimal digits fails with Go's text (invalid URL escape "%zz").
Result<std::size_t> PercentDecodeInto(std::string_view in, char* out, bool plus_is_blank);
Result<std::string> PercentDecode(std::string_view in, bool plus_is_blank);

// Go's url.QueryEscape: ASCII letters, digits and "-", "_", ".", "~" stay; a blank becomes "+";
// every other byte becomes "%XX" with uppercase digits.
void AppendQueryEscape(std::string& out, std::string_view text);
std::string QueryEscape(std::string_view text);

// The items with `separator` between each two.
template <class Items>
std::string Join(const Items& items, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    out += item;
    first = false;
  }
  return out;
}

}  // namespace core
