/*
 * Keeps a per-thread pointer to the id of the request being served, and checks and generates such
 * ids. Scopes form a stack through their saved pointers, so they must end in reverse order of
 * creation.
 */
#include "core/request_scope.h"

#include <cstdint>
#include <random>

#include "core/ascii.h"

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

std::string NewRequestId() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }()};
  const uint64_t v = gen();
  uint8_t bytes[8];
  // Most significant byte first, which keeps leading zeros: v = 1 gives seven zero bytes, then 01.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return Hex(bytes);
}

}  // namespace core
