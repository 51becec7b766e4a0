// The log service's PutLogs request, as pure functions from records to bytes: the LogGroup
// protobuf (written by hand, field by field, in field-number order), the raw lz4 block, the
// uppercase-hex Content-MD5, the RFC 1123 date, the V1 HMAC-SHA1 signature over the canonical
// headers and resource, and the adjusted shard hash. The producer builds every request with
// these; the log sink simulator checks requests with the same rules.
//
//   std::string logs;
//   ali::AppendLog(logs, 1704067200, {{"level", "INFO"}, {"msg", "hello"}});
//   std::string raw = ali::EncodeLogGroup(logs, "test", "127.0.0.1", {});
//   ali::Request req = ali::BuildRequest({"demo-project", "cn-hangzhou.log.aliyuncs.com",
//                                         "club-api", ""}, ali::Lz4Compress(raw), raw.size(),
//                                         "lz4", creds, date);
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/http_date.h"

namespace ali {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// --- The LogGroup body.

// Appends one LogGroup.Logs entry (tag 0x0a, length, then the Log: Time and one Content per
// pair in the given order) to `out`. A LogGroup is these entries followed by EncodeLogGroup's
// tail, so a batch appends its logs as they arrive and is encoded without copying them again.
template <class Contents>
void AppendLog(std::string& out, uint32_t time, const Contents& contents);

// The size AppendLog adds for these contents.
template <class Contents>
std::size_t LogEntrySize(uint32_t time, const Contents& contents);

// Replaces `out` with AppendLog's bytes, reading `contents` once (through `scratch`, a buffer
// the caller keeps): the hot path, where the contents may not be in the cache.
template <class Contents>
void EncodeLogEntry(std::string& out, std::string& scratch, uint32_t time,
                    const Contents& contents);

// A whole LogGroup: `logs` (AppendLog entries), then Topic and Source (always present, empty
// ones too), then the tags.
std::string EncodeLogGroup(std::string_view logs, std::string_view topic, std::string_view source,
                           const Pairs& tags);

// --- Compression and digests.

// The raw lz4 block of `raw` (no frame, no size prefix; literal-only when incompressible).
std::string Lz4Compress(std::string_view raw);
// Decompresses a raw lz4 block that must expand to exactly `raw_size` bytes.
core::Result<std::string> Lz4Decompress(std::string_view block, std::size_t raw_size);

// MD5 of `data` as 32 uppercase hexadecimal digits (the Content-MD5 header's form).
std::string Md5HexUpper(std::string_view data);
// Standard base64 (with padding) of HMAC-SHA1(key, data).
std::string HmacSha1Base64(std::string_view key, std::string_view data);

// "Mon, 01 Jan 2024 00:00:00 GMT": RFC 1123 in GMT, English names, day zero-padded.
using core::HttpDate;
using core::ParseHttpDate;

// --- Shard hash.

// MD5 of `key`, keeping its top log2(buckets) bits, as 32 lowercase hex digits. `buckets` is a
// power of two from 1 to 256.
std::string AdjustShardHash(std::string_view key, int buckets);

// --- Signing and the request.

struct Credentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;  // STS only; empty: no x-acs-security-token header
};

// Where a batch goes. An empty shard hash writes in load-balance mode (/shards/lb); otherwise
// /shards/route?key=<shard_hash>.
struct Target {
  std::string project;
  std::string endpoint;  // as configured: host[:port], optionally with "http://" or "https://"
  std::string logstore;
  std::string shard_hash;
};

// The canonical string that V1 signs: verb, Content-MD5, Content-Type, Date, the x-log- and
// x-acs- headers (names lowercased, values trimmed, sorted by name, "name:value"), then the
// resource (path, then "?" and the query pairs sorted by key, unescaped). Lines are joined by
// "\n" with none after the resource. `headers` may hold any headers; the others are ignored.
std::string StringToSign(std::string_view verb, std::string_view content_md5,
                         std::string_view content_type, std::string_view date, const Pairs& headers,
                         std::string_view path, const Pairs& query);

// One signed PutLogs request, ready to send.
struct Request {
  std::string url;       // scheme://host[:port]/logstores/<logstore>/shards/...
  std::string resource;  // the path and query that were signed
  std::string host;      // the Host header: "<project>.<endpoint>"
  Pairs headers;         // every header to send except Content-Length, in a fixed order
};

// Builds and signs the request for `body` (already compressed with `compress_type`, or sent
// plain when `compress_type` is empty) dated `date`. The URL connects to "<project>.<endpoint>",
// or to the endpoint itself when its host is an IP address (such a name does not resolve).
// `content_md5` is Md5HexUpper(body) when the caller has it already; empty: computed here.
Request BuildRequest(const Target& target, std::string_view body, std::size_t raw_size,
                     std::string_view compress_type, const Credentials& credentials,
                     std::chrono::system_clock::time_point date, std::string_view content_md5 = {});

// The scheme ("http" or "https") and the host[:port] of a configured endpoint.
std::pair<std::string, std::string> SplitEndpoint(std::string_view endpoint);
// True when `host_port`'s host is an IPv4 address or a bracketed IPv6 address.
bool IsIpHost(std::string_view host_port);

// --- Implementation of the templates.

namespace detail {
inline std::size_t VarintSize(uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
inline void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
inline std::size_t ContentSize(std::string_view k, std::string_view v) {
  return 1 + VarintSize(k.size()) + k.size() + 1 + VarintSize(v.size()) + v.size();
}
template <class Contents>
std::size_t LogSize(uint32_t time, const Contents& contents) {
  std::size_t n = 1 + VarintSize(time);
  for (const auto& [k, v] : contents) {
    const std::size_t c = ContentSize(k, v);
    n += 1 + VarintSize(c) + c;
  }
  return n;
}
}  // namespace detail

template <class Contents>
std::size_t LogEntrySize(uint32_t time, const Contents& contents) {
  const std::size_t n = detail::LogSize(time, contents);
  return 1 + detail::VarintSize(n) + n;
}

template <class Contents>
void EncodeLogEntry(std::string& out, std::string& scratch, uint32_t time,
                    const Contents& contents) {
  using detail::AppendVarint;
  scratch.clear();
  for (const auto& [k, v] : contents) {
    const std::string_view key(k), value(v);
    scratch += '\x12';
    AppendVarint(scratch, detail::ContentSize(key, value));
    scratch += '\x0a';
    AppendVarint(scratch, key.size());
    scratch += key;
    scratch += '\x12';
    AppendVarint(scratch, value.size());
    scratch += value;
  }
  out.clear();
  out += '\x0a';
  AppendVarint(out, 1 + detail::VarintSize(time) + scratch.size());
  out += '\x08';
  AppendVarint(out, time);
  out += scratch;
}

template <class Contents>
void AppendLog(std::string& out, uint32_t time, const Contents& contents) {
  using detail::AppendVarint;
  out.reserve(out.size() + LogEntrySize(time, contents));
  out += '\x0a';
  AppendVarint(out, detail::LogSize(time, contents));
  out += '\x08';
  AppendVarint(out, time);
  for (const auto& [k, v] : contents) {
    out += '\x12';
    AppendVarint(out, detail::ContentSize(k, v));
    out += '\x0a';
    AppendVarint(out, std::string_view(k).size());
    out += k;
    out += '\x12';
    AppendVarint(out, std::string_view(v).size());
    out += v;
  }
}

}  // namespace ali
