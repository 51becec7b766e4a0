// Random numbers for the handlers: the process-wide pseudo-random generator behind RandInt64,
// and draws from the system's cryptographic random source for values that must not be
// predictable (verification codes).
//
// Thread-safe: any number of threads may draw at once. The pseudo-random generator is seeded
// once, when the program starts, with the current Unix time in whole seconds.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace tools {

// min plus a uniformly drawn number from 0 up to but not including max - min (so a value from
// min to max - 1) when min < max and neither is 0; otherwise max. RandInt64(5, 5) is 5,
// RandInt64(0, 9) is 9 and RandInt64(9, 5) is 5. Draws from the seeded generator: predictable
// to anyone who knows the start time, so never use it for secrets.
int64_t RandInt64(int64_t min, int64_t max);

// A value from min to max - 1, uniform and without modulo bias, drawn from the system's
// cryptographic random source (OpenSSL RAND_bytes). An error when min >= max or when the source
// fails.
core::Result<int64_t> SecureRandInt64(int64_t min, int64_t max);

}  // namespace tools
