// The process-wide pseudo-random generator and the cryptographic draws.
#include "tools/randnumber.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <random>

#include "core/clock.h"
#include "core/text.h"

namespace tools {
namespace {

// The width of [min, max) without overflow: max - min always fits 64 unsigned bits.
uint64_t Span(int64_t min, int64_t max) {
  return static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
}

int64_t Offset(int64_t min, uint64_t draw) {
  return static_cast<int64_t>(static_cast<uint64_t>(min) + draw);
}

// The generator, seeded at start-up; the mutex guards it against concurrent draws.
struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()).count())};
};

Generator& TheGenerator() {
  static Generator generator;
  return generator;
}

// Made while the program starts, so the seed is the start time.
[[maybe_unused]] const bool kSeeded = (TheGenerator(), true);

}  // namespace

int64_t RandInt64(int64_t min, int64_t max) {
  if (min >= max || min == 0 || max == 0) return max;
  std::uniform_int_distribution<uint64_t> below(0, Span(min, max) - 1);
  Generator& g = TheGenerator();
  std::lock_guard lock(g.mu);
  return Offset(min, below(g.engine));
}

core::Result<int64_t> SecureRandInt64(int64_t min, int64_t max) {
  if (min >= max) {
    return core::Error::New(text::Sprintf("random range [%d, %d) is empty", min, max));
  }
  const uint64_t span = Span(min, max);
  // Rejection sampling: of the 2^64 possible draws keep the largest multiple of span, so every
  // value is equally likely. At most half the draws are rejected, whatever the span.
  const uint64_t rejected = (0 - span) % span;  // 2^64 mod span
  for (;;) {
    uint64_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      return core::Error::New(text::Sprintf("random source failed: %s", reason));
    }
    if (draw >= rejected) return Offset(min, draw % span);
  }
}

}  // namespace tools
