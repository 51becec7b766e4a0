#include "core/request_scope.h"

#include <cstdint>
#include <random>

namespace core {

namespace {
thread_local const std::string* current = nullptr;
}  // namespace

RequestScope::RequestScope(const std::string& id) : previous_(current) { current = &id; }

RequestScope::~RequestScope() { current = previous_; }

std::string_view RequestScope::Current() { return current ? std::string_view(*current) : ""; }

bool SafeRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

NewId NewRequestIdDigits() {
  // A splitmix64 sequence from a random start: a distinct, well-mixed value per call from an add
  // and three multiply-shifts, where a Mersenne twister would touch 2.5 KiB of state.
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  z ^= z >> 31;
  static constexpr char kDigits[] = "0123456789abcdef";
  NewId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = kDigits[(z >> (60 - 4 * i)) & 0xf];
  return id;
}

std::string NewRequestId() {
  const NewId id = NewRequestIdDigits();
  return std::string(id.begin(), id.end());
}

}  // namespace core
