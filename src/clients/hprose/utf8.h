// UTF-8 helpers shared by the Hprose writer and reader (internal to the component).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace hprose::internal {

// Length of the well-formed UTF-8 sequence at s[i] (1..4), or 0 when it is malformed: a stray
// continuation byte, an overlong form, an encoded surrogate (U+D800..U+DFFF), a code point above
// U+10FFFF, or a sequence cut off by the end of `s`.
inline std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return 1;
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c0 == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c0 == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c0 == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c0 == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The number of UTF-16 code units of a UTF-8 text, or SIZE_MAX when it is malformed.
inline std::size_t Utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s.size() - i >= 8) {  // eight ASCII bytes at a time
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        units += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      ++units;
      continue;
    }
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) return SIZE_MAX;
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

}  // namespace hprose::internal
