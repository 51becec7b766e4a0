/*
 * Turns bytes into hexadecimal text and converts text to and from percent-encoded form. The
 * appending functions add to the caller's string, and Hex and QueryEscape wrap them with a fresh
 * one. Decoding writes through a raw pointer, which PercentDecode points at a string it sizes
 * beforehand and trims afterwards.
 */
#include "core/ascii.h"

#include <array>

#include "core/text.h"

namespace core {

void AppendHex(std::string& out, std::span<const uint8_t> bytes, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  for (uint8_t b : bytes) {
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

Result<std::size_t> PercentDecodeInto(std::string_view in, char* out, bool plus_is_blank) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input, so a "%4" at its end yields -1 here and fails
      // below.
      const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string quoted;
        text::AppendQuoted(quoted, in.substr(i, 3));
        return Error::New("invalid URL escape " + quoted);
      }
      // "%2F" gives 2 << 4 | 15 = 47, the byte "/". n never passes i, which bounds the output by
      // in.size().
      out[n++] = static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out[n++] = c == '+' && plus_is_blank ? ' ' : c;
    }
  }
  return n;
}

Result<std::string> PercentDecode(std::string_view in, bool plus_is_blank) {
  std::string out(in.size(), '\0');
  Result<std::size_t> n = PercentDecodeInto(in, out.data(), plus_is_blank);
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

void AppendQueryEscape(std::string& out, std::string_view text) {
  // Unsigned, because a byte from 0x80 up would index the table negatively where char is signed.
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
  // Only a lower bound: each escaped byte takes three characters, so the string may still grow.
  out.reserve(text.size());
  AppendQueryEscape(out, text);
  return out;
}

}  // namespace core
