// The "Idempotency-Key" request header on the routes that change something: a retried request
// with the key of one that already ran gets that request's answer again, byte for byte, and runs
// nothing.
//
//   v1.POST("/admin/opCard", admin::Idempotent("/v1/admin/opCard", admins::OpCard));
//
// The header's value is a Structured Field String ("k") or a bare token (k), both naming the key
// k: 1 to kMaxKeyLength letters, digits or "-_.:~+/=". Per request, on the worker that runs the
// handler (so after the signature check of the middleware):
// - no header: the handler runs as if nothing were here;
// - a malformed value: 400;
// - a new key reserves itself in Redis in one round trip (SET NX GET, Redis 7.0 or later, with a
//   lease of `idempotency_lease` seconds, so that two instances cannot both take it), the handler
//   runs, and its answer (status, Content-Type, body: whatever it answered, failures included)
//   replaces the reservation, kept for `idempotency_ttl` seconds (written before the answer is
//   sent, its reply read later: no second round trip);
// - the key of a finished request with the same route and the same request fingerprint: the kept
//   answer with "Idempotent-Replayed: true", the handler not called;
// - the key of a request still running: 409; of another route or other fields: 422;
// - Redis unreachable: 503, the handler not called.
// The four refusals are application/problem+json (type, title, status, detail). A request whose
// handler raised (no answer), or whose answer Redis did not take (logged), keeps its reservation
// until the lease ends, as one whose instance died does: something may have been done. Redis holds
// SHA-256 digests of the key and of the request, never the client's text.
//
// The fingerprint: the route and, for a request admitted by its signature, the signed fields (the
// body form's keys with their first values, "sign" left out); for one that may bind from more
// (debug mode, the debug token), the content type, body and query.
//
// Thread-safe; the counters are process-wide atomics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/http.h"

namespace admin {

inline constexpr std::string_view kIdempotencyHeader = "Idempotency-Key";
inline constexpr std::string_view kReplayedHeader = "Idempotent-Replayed";
inline constexpr std::size_t kMaxKeyLength = 255;

// The key a header value names, or an error saying why the value is not one.
core::Result<std::string> ParseIdempotencyKey(std::string_view value);

// The Redis key that holds the state of `key`: redis::kServiceKeyPrefix, "idem:" and the
// key's SHA-256 digest in hexadecimal.
std::string IdempotencyRedisKey(std::string_view key);

// `handler` behind the key check, for the route `route` (its full path).
http::Handler Idempotent(std::string route, http::Handler handler);

// Requests that carried the header, by outcome, since the process started.
struct IdempotencyCounts {
  uint64_t fresh = 0;        // "new": reserved, the handler ran
  uint64_t replayed = 0;     // the kept answer sent again
  uint64_t in_progress = 0;  // 409
  uint64_t mismatch = 0;     // 422
  uint64_t invalid = 0;      // 400
  uint64_t unavailable = 0;  // 503
};
IdempotencyCounts GetIdempotencyCounts();

}  // namespace admin
