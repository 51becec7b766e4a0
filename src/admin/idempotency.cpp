// The Idempotency-Key check around the routed handlers.
#include "admin/idempotency.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <utility>

#include "config/config.h"
#include "core/ascii.h"
#include "core/digest.h"
#include "core/logs.h"
#include "store/redis/redis.h"

namespace admin {

namespace {

// The request counts by outcome.
struct Counters {
  std::atomic<uint64_t> fresh{0}, replayed{0}, in_progress{0}, mismatch{0}, invalid{0},
      unavailable{0};
};
Counters counters;

void Count(std::atomic<uint64_t>& n) { n.fetch_add(1, std::memory_order_relaxed); }

constexpr std::string_view kSignField = "sign";

// What a Redis value holds: a reservation "P<fingerprint>" while its request runs, then
// the answer "A<fingerprint><status, 3 digits><content type length>:<content type><body>".
constexpr char kPending = 'P';
constexpr char kAnswered = 'A';
constexpr std::size_t kDigestHex = 64;

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '~' || c == '+' || c == '/' || c == '=';
}

// SHA-256, in hex: of the bytes given to Raw, and of the pieces given to Add, each after its
// length (so that no two lists of pieces give the same bytes).
class Digest {
 public:
  Digest& Raw(std::string_view bytes) {
    sha_.Update(bytes);
    return *this;
  }
  Digest& Add(std::string_view piece) {
    const uint64_t n = piece.size();
    char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(n >> (56 - 8 * i));
    sha_.Update(std::string_view(len, sizeof len)).Update(piece);
    return *this;
  }
  std::string Hex() { return core::Hex(sha_.Final()); }

 private:
  core::Sha256 sha_;
};

std::string Fingerprint(std::string_view route, http::Context& c) {
  Digest d;
  d.Add(route);
  if (c.BindSources() == form::Sources::kBodyForm) {
    for (const form::Values::Entry& e : c.PostForm().FirstValues()) {
      if (e.key != kSignField) d.Add(e.key).Add(e.value);
    }
  } else {
    d.Add(c.ContentType()).Add(c.Body()).Add(c.RawQuery());
  }
  return d.Hex();
}

// A refusal of RFC 9457: "type", "title", "status", "detail" (fixed texts, no escaping needed).
void Problem(http::Context& c, unsigned status, std::string_view title, std::string_view detail) {
  std::string body = R"({"type":"about:blank","title":")";
  body += title;
  body += R"(","status":)";
  body += std::to_string(status);
  body += R"(,"detail":")";
  body += detail;
  body += R"("})";
  c.Write(core::Answer{status, "application/problem+json", std::move(body)});
}

void Unavailable(http::Context& c, std::string_view digest, const core::Error& err) {
  Count(counters.unavailable);
  logs::Errorf("idempotency: key %s: redis: %v", digest, err);
  Problem(c, 503, "Service Unavailable",
          "the store of idempotency keys cannot be reached; nothing was done");
}

std::string Encode(std::string_view fingerprint, const http::Context& c) {
  std::string v;
  const std::string& type = c.ResponseContentType();
  const std::string& body = c.ResponseBody();
  v.reserve(1 + kDigestHex + 3 + 8 + type.size() + body.size());
  v += kAnswered;
  v += fingerprint;
  const unsigned status = c.Status() % 1000;
  v += static_cast<char>('0' + status / 100);
  v += static_cast<char>('0' + status / 10 % 10);
  v += static_cast<char>('0' + status % 10);
  v += std::to_string(type.size());
  v += ':';
  v += type;
  v += body;
  return v;
}

// The kept answer of an "A" value past its fingerprint; false when it does not parse.
bool Decode(std::string_view rest, core::Answer& out) {
  if (rest.size() < 5) return false;
  unsigned status = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    status = status * 10 + static_cast<unsigned>(rest[i] - '0');
  }
  rest.remove_prefix(3);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t type_len = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + colon, type_len);
  if (ec != std::errc() || end != rest.data() + colon || type_len > rest.size() - colon - 1) {
    return false;
  }
  out.status = status;
  out.content_type.assign(rest.substr(colon + 1, type_len));
  out.body.assign(rest.substr(colon + 1 + type_len));
  return true;
}

std::string Millis(std::chrono::seconds s) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s).count());
}

void Run(const std::string& route, const http::Handler& handler, http::Context& c) {
  if (c.HeaderCount(kIdempotencyHeader) == 0) return handler(c);
  core::Result<std::string> key =
      c.HeaderCount(kIdempotencyHeader) == 1
          ? ParseIdempotencyKey(c.Header(kIdempotencyHeader))
          : core::Result<std::string>(core::Error::New("Idempotency-Key given more than once"));
  if (!key) {
    Count(counters.invalid);
    return Problem(c, 400, "Bad Request",
                   "Idempotency-Key must be one string or token of 1 to 255 letters, digits or "
                   "-_.:~+/=");
  }
  // A form cut at its limit is refused by the server, whatever is answered here.
  if (c.Form().LimitError()) return;

  const std::string redis_key = IdempotencyRedisKey(*key);
  const std::string_view digest = std::string_view(redis_key).substr(redis_key.size() - kDigestHex);
  const std::shared_ptr<redis::RedisClient> client = redis::Client();
  if (!client) return Unavailable(c, digest, core::Error::New("not connected"));

  const std::string fingerprint = Fingerprint(route, c);
  const std::string reservation = std::string(1, kPending) + fingerprint;
  // Takes the key, or reads what holds it, in one atomic command (Redis 7.0: NX with GET).
  core::Result<redis::Reply> held = client->Do(
      {"SET", redis_key, reservation, "NX", "GET", "PX", Millis(config::GetIdempotencyLease())});
  if (!held) return Unavailable(c, digest, held.error());

  if (held->type == redis::Reply::Type::kNil) {
    Count(counters.fresh);
    handler(c);  // raising, it leaves the reservation to its lease
    // The answer replaces the reservation, written before the answer leaves, and without waiting
    // for Redis's reply (one round trip per request, not two): a retry can only come after the
    // answer, when the write is already with Redis, and at worst finds the reservation (409). A
    // failed write is logged when its reply is read. (A request that outlived its lease, whose key
    // another may have taken meanwhile, still writes its answer: both ran, and each answer is one
    // of the operation's.)
    const std::string kept[] = {"SET", redis_key, Encode(fingerprint, c), "PX",
                                Millis(config::GetIdempotencyTtl())};
    std::string what = "idempotency: key ";
    what.append(digest).append(": the answer of ").append(route).append(" was not kept");
    if (core::Error err = client->Send(kept, what)) logs::Errorf("redis: %s: %v", what, err);
    return;
  }

  const std::string_view value = held->str;
  const bool same =
      value.size() > kDigestHex && value.substr(1, kDigestHex) == std::string_view(fingerprint);
  if (!same) {
    Count(counters.mismatch);
    return Problem(c, 422, "Unprocessable Content",
                   "this Idempotency-Key was used for another route or other fields");
  }
  core::Answer answer;
  if (value.front() == kAnswered && Decode(value.substr(1 + kDigestHex), answer)) {
    Count(counters.replayed);
    logs::Infof("idempotency: key %s: replayed the answer of %s", digest, route);
    c.SetHeader(kReplayedHeader, "true");
    return c.Write(std::move(answer));
  }
  Count(counters.in_progress);
  Problem(c, 409, "Conflict", "a request with this Idempotency-Key is still being processed");
}

}  // namespace

core::Result<std::string> ParseIdempotencyKey(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::string_view key = value;
  if (!value.empty() && value.front() == '"') {
    if (value.size() < 2 || value.back() != '"') {
      return core::Error::New("Idempotency-Key: an unterminated string");
    }
    key = value.substr(1, value.size() - 2);
  }
  if (key.empty()) return core::Error::New("Idempotency-Key: empty");
  if (key.size() > kMaxKeyLength) return core::Error::New("Idempotency-Key: too long");
  for (char ch : key) {
    // Also refuses what a string's escapes, a list or parameters would bring ('\\', '"', ',', ';').
    if (!KeyChar(ch)) return core::Error::New("Idempotency-Key: a character outside the key's");
  }
  return std::string(key);
}

std::string IdempotencyRedisKey(std::string_view key) {
  std::string out(redis::kServiceKeyPrefix);
  out += "idem:";
  out += Digest().Raw(key).Hex();
  return out;
}

http::Handler Idempotent(std::string route, http::Handler handler) {
  return [route = std::move(route), handler = std::move(handler)](http::Context& c) {
    Run(route, handler, c);
  };
}

IdempotencyCounts GetIdempotencyCounts() {
  auto get = [](const std::atomic<uint64_t>& n) { return n.load(std::memory_order_relaxed); };
  return {get(counters.fresh),    get(counters.replayed), get(counters.in_progress),
          get(counters.mismatch), get(counters.invalid),  get(counters.unavailable)};
}

}  // namespace admin
