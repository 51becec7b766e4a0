// Small ASCII text helpers shared by the parsers and codecs: case-insensitive comparison (as
// HTTP header names and media types compare), hexadecimal digits, and Go's url.QueryEscape.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// Go's url.QueryEscape: ASCII letters, digits and "-", "_", ".", "~" stay; a blank becomes "+";
// every other byte becomes "%XX" with uppercase digits.
void AppendQueryEscape(std::string& out, std::string_view text);
std::string QueryEscape(std::string_view text);

}  // namespace core
