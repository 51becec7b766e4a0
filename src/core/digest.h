// The digests of the service: MD5, which the platform's signatures and checksums are made of,
// and SHA-256, which names what the service keeps for itself. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

std::array<uint8_t, 16> Md5(std::string_view data);

// The MD5 of `data` as 32 hexadecimal digits, lowercase unless `upper`.
std::string Md5Hex(std::string_view data, bool upper = false);

// SHA-256 of bytes given piece by piece. It digests on its thread's own context, so a thread
// has one open at a time (each use ends with Final before the next begins).
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& Update(std::string_view bytes);
  std::array<uint8_t, 32> Final();
};

}  // namespace core
