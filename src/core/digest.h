// MD5, the digest the platform's signatures and checksums are made of. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

std::array<uint8_t, 16> Md5(std::string_view data);

// The MD5 of `data` as 32 hexadecimal digits, lowercase unless `upper`.
std::string Md5Hex(std::string_view data, bool upper = false);

}  // namespace core
