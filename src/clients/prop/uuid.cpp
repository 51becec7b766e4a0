#include "clients/prop/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/ascii.h"

namespace prop {

std::string UUID::Str() const {
  std::string s(32, '0');
  StrTo(s.data());
  return s;
}

void UUID::StrTo(char* out) const {
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = core::kHexLower[bytes[i] >> 4];
    out[2 * i + 1] = core::kHexLower[bytes[i] & 0x0F];
  }
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

namespace {

// Fills `out` from the system's cryptographic source: OpenSSL's generator, or the kernel's
// directly should that fail.
void CryptoRandom(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) std::abort();  // no cryptographic source at all: nothing sound to send
    got += static_cast<size_t>(r);
  }
}

// Each call of the generator costs far more than the bytes it gives, so every thread draws a
// block at a time and hands it out in 16-byte pieces; no byte is handed out twice. A
// forked child starts a new block (it must not repeat its parent's identifiers).
std::atomic<uint64_t> fork_generation{0};

struct RandomBlock {
  static constexpr size_t kSize = 4096;
  uint8_t bytes[kSize];
  size_t used = kSize;
  uint64_t generation = 0;
};

void Take16(uint8_t* out) {
  static const int registered = pthread_atfork(
      nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  (void)registered;
  thread_local RandomBlock block;
  const uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  if (block.used + 16 > RandomBlock::kSize || block.generation != gen) {
    CryptoRandom(block.bytes, RandomBlock::kSize);
    block.used = 0;
    block.generation = gen;
  }
  std::memcpy(out, block.bytes + block.used, 16);
  std::memset(block.bytes + block.used, 0, 16);  // handed out: not kept in memory
  block.used += 16;
}

}  // namespace

UUID GenerateUUID() {
  UUID id;
  Take16(id.bytes.data());
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] | 0x40) & 0x7F);
  return id;
}

UUID StringToUUID(std::string_view text) {
  UUID id;
  size_t n = 0;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = core::HexValue(text[i]);
    const int lo = core::HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    if (n == id.bytes.size()) return UUID{};  // more than 16 bytes
    id.bytes[n++] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return n == id.bytes.size() ? id : UUID{};
}

void GoPrint(std::string& out, const UUID& id, const text::Directive&) {
  out += '[';
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(id.bytes[i]);
  }
  out += ']';
}

size_t UUIDHash::operator()(const UUID& id) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

}  // namespace prop
