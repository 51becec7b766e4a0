// The 16-byte identifier of the prop server connection: subpacks, request ids and sessions.
// A value type; generation and parsing are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"

namespace prop {

// A 16-byte identifier of subpacks, request ids and sessions. A value type.
struct UUID {
  std::array<uint8_t, 16> bytes{};

  // 32 lowercase hexadecimal digits, no dashes.
  std::string Str() const;
  // The same 32 digits written to out[0..31] (no terminator); no allocation.
  void StrTo(char* out) const;
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

// A version-4 identifier from the system's cryptographic random source (drawn a block at a
// time per thread; a forked child draws afresh). Thread-safe.
UUID GenerateUUID();

// Hex-decodes `text` up to its end or its first non-hex character and gives those bytes when
// exactly 16 were decoded; otherwise the all-zero UUID (so the dashed 36-character form gives
// zero).
UUID StringToUUID(std::string_view text);

// %v prints the 16 byte values in decimal inside square brackets: "[1 2 ... 16]".
void GoPrint(std::string& out, const UUID& id, const text::Directive& s);

struct UUIDHash {
  size_t operator()(const UUID& id) const noexcept;
};

}  // namespace prop
