/*
 * Turns bytes into hexadecimal text and text into its query-escaped form. Each conversion is one
 * appending function plus a wrapper that starts from an empty string and calls it.
 */
#include "core/ascii.h"

#include <array>

namespace core {

void AppendHex(std::string& out, std::span<const uint8_t> bytes, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  for (uint8_t b : bytes) {
    // High four bits first: 0x2f gives "2f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

std::string Hex(std::span<const uint8_t> bytes, bool upper) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, bytes, upper);
  return out;
}

namespace {

// The bytes QueryEscape keeps as they are; a table, since the signature check escapes every
// form value of every request.
constexpr auto kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : {'-', '_', '.', '~'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

void AppendQueryEscape(std::string& out, std::string_view text) {
  // Read as unsigned, since a negative char from 0x80 up would index outside the table.
  for (unsigned char c : text) {
    if (kUnreserved[c]) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  // A lower bound: an escaped byte takes three characters, so the string may still grow.
  out.reserve(text.size());
  AppendQueryEscape(out, text);
  return out;
}

}  // namespace core
