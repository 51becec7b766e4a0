// Small helpers of the platform's shared library `utils`.
//
// Thread-safe: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The index of the first element of `list` equal to `needle` (exact, byte for byte), or -1.
int InArray(std::string_view needle, std::span<const std::string_view> list);
int InArray(std::string_view needle, const std::vector<std::string>& list);

}  // namespace utils
