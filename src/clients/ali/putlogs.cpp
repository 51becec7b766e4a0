/*
 * Turns encoded logs into a signed HTTP request through functions that share no state. A batch
 * goes through EncodeLogGroup, then Lz4Compress, then Md5HexUpper, and BuildRequest puts the
 * result's digest and sizes into headers. BuildRequest signs by passing the text from StringToSign
 * to HmacSha1Base64, so what is signed must match what is sent, byte for byte. AdjustShardHash
 * runs earlier, before logs are grouped, and Lz4Decompress is the inverse used to check a body.
 */
#include "clients/ali/putlogs.h"

#include <arpa/inet.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/ascii.h"
#include "core/digest.h"

namespace ali {

std::string EncodeLogGroup(std::string_view logs, std::string_view topic, std::string_view source,
                           const Pairs& tags) {
  using detail::AppendVarint;
  std::string out;
  // The 16 spare bytes cover two field tags and two length varints of up to seven bytes each. Tags
  // are not counted and may make the string grow.
  out.reserve(logs.size() + topic.size() + source.size() + 16);
  out.append(logs);
  // A protobuf tag byte is field number * 8 + wire type, and type 2 is length-delimited: field 3
  // gives 26, or 0x1a. Likewise 0x22 is field 4 and 0x32 is field 6.
  out += '\x1a';
  AppendVarint(out, topic.size());
  out.append(topic);
  out += '\x22';
  AppendVarint(out, source.size());
  out.append(source);
  for (const auto& [k, v] : tags) {
    out += '\x32';
    // The length of the nested message must precede it, so it is computed first. For "a" and "1"
    // it is 6: a tag, a length and one byte of text, twice.
    AppendVarint(out, detail::ContentSize(k, v));
    out += '\x0a';
    AppendVarint(out, k.size());
    out += k;
    out += '\x12';
    AppendVarint(out, v.size());
    out += v;
  }
  return out;
}

std::string Lz4Compress(std::string_view raw) {
  // The size is checked before it is narrowed to int for lz4. An empty result means that
  // compression failed.
  if (raw.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return {};
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  const int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()),
                                     static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

core::Result<std::string> Lz4Decompress(std::string_view block, std::size_t raw_size) {
  // lz4 takes int sizes, so larger values are refused before the casts and the allocation.
  if (raw_size > static_cast<std::size_t>(INT_MAX) || block.size() > INT_MAX) {
    return core::Error::New("lz4: size out of range");
  }
  std::string out(raw_size, '\0');
  const int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()),
                                    static_cast<int>(raw_size));
  // A negative count means a malformed block. A block that expands to fewer bytes than announced
  // is refused as well.
  if (n < 0 || static_cast<std::size_t>(n) != raw_size) {
    return core::Error::New("lz4: the block does not expand to x-log-bodyrawsize bytes");
  }
  return out;
}

std::string Md5HexUpper(std::string_view data) { return core::Md5Hex(data, true); }

std::string HmacSha1Base64(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // Base64 writes 4 characters for every 3 bytes begun: the 20 bytes of SHA-1 give 4 * 7 = 28.
  // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string AdjustShardHash(std::string_view key, int buckets) {
  std::array<uint8_t, 16> d = core::Md5(key);
  // Counts the bits needed to number the buckets: 64 gives 6, and 1 gives 0, which maps every key
  // to the same all-zero hash.
  int bits = 0;
  while ((1 << bits) < buckets) ++bits;
  for (int i = 0; i < 16; ++i) {
    // The number of leading bits byte i keeps. With 6 bits, byte 0 keeps 6 and its mask is the low
    // byte of 0xff00 >> 6, which is 0xfc; the other bytes keep 0 and are cleared.
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    d[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return core::Hex(d);
}

std::string StringToSign(std::string_view verb, std::string_view content_md5,
                         std::string_view content_type, std::string_view date, const Pairs& headers,
                         std::string_view path, const Pairs& query) {
  Pairs canonical;
  for (const auto& [name, value] : headers) {
    std::string lower(name);
    for (char& c : lower) c = core::AsciiLower(c);
    if (lower.starts_with("x-log-") || lower.starts_with("x-acs-")) {
      canonical.emplace_back(std::move(lower), std::string(core::TrimAscii(value)));
    }
  }
  // Sorted after lowercasing, so the case the caller used cannot change the signed order.
  std::sort(canonical.begin(), canonical.end());
  std::string out;
  out.append(verb).append("\n");
  out.append(content_md5).append("\n");
  out.append(content_type).append("\n");
  out.append(date).append("\n");
  // Each header line ends with its own newline, so the resource follows directly, even when no
  // header qualifies.
  for (const auto& [name, value] : canonical) out.append(name).append(":").append(value) += '\n';
  out.append(path);
  if (!query.empty()) {
    // The query is sorted in a copy, as the caller's order must stay untouched.
    Pairs sorted = query;
    std::sort(sorted.begin(), sorted.end());
    char sep = '?';
    for (const auto& [k, v] : sorted) {
      out += sep;
      out.append(k).append("=").append(v);
      sep = '&';
    }
  }
  return out;
}

std::pair<std::string, std::string> SplitEndpoint(std::string_view endpoint) {
  std::string scheme = "http";
  if (endpoint.starts_with("http://")) {
    endpoint.remove_prefix(7);
  } else if (endpoint.starts_with("https://")) {
    scheme = "https";
    endpoint.remove_prefix(8);
  }
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return {scheme, std::string(endpoint)};
}

bool IsIpHost(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    const std::size_t end = host_port.find(']');
    if (end == std::string_view::npos) return false;
    // inet_pton accepts neither brackets nor a port, so "[::1]:80" is cut to "::1". The copy also
    // supplies the terminating NUL it needs.
    const std::string host(host_port.substr(1, end - 1));
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  }
  // Without a colon, find returns npos and the whole text is the host. An unbracketed IPv6 address
  // is cut at its first colon and so does not count as an IP host.
  const std::string host(host_port.substr(0, host_port.find(':')));
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

Request BuildRequest(const Target& target, std::string_view body, std::size_t raw_size,
                     std::string_view compress_type, const Credentials& credentials,
                     std::chrono::system_clock::time_point date, std::string_view content_md5) {
  constexpr std::string_view kContentType = "application/x-protobuf";
  const auto [scheme, host_port] = SplitEndpoint(target.endpoint);
  Request req;
  req.host = target.project + "." + host_port;
  std::string path = "/logstores/" + target.logstore + "/shards/";
  Pairs query;
  if (target.shard_hash.empty()) {
    path += "lb";
  } else {
    path += "route";
    query.emplace_back("key", target.shard_hash);
  }
  // A digest passed in is signed and sent as it is, so it must belong to exactly this body.
  const std::string md5 = content_md5.empty() ? Md5HexUpper(body) : std::string(content_md5);
  const std::string date_text = HttpDate(date);
  // Collected apart from the other headers so that one list is first signed and then sent. A
  // header of this kind added after the signature would not be covered by it.
  Pairs log_headers;
  if (!credentials.security_token.empty()) {
    log_headers.emplace_back("x-acs-security-token", credentials.security_token);
  }
  log_headers.emplace_back("x-log-apiversion", "0.6.0");
  log_headers.emplace_back("x-log-bodyrawsize", std::to_string(raw_size));
  if (!compress_type.empty()) log_headers.emplace_back("x-log-compresstype", compress_type);
  log_headers.emplace_back("x-log-signaturemethod", "hmac-sha1");
  const std::string signature =
      HmacSha1Base64(credentials.access_key_secret,
                     StringToSign("POST", md5, kContentType, date_text, log_headers, path, query));

  req.resource = path;
  // Must spell the query just as StringToSign does, unescaped, or the signature would not match
  // the resource.
  if (!query.empty()) req.resource += "?key=" + target.shard_hash;
  // For an IP endpoint only the connection address changes; the Host header still names the
  // project.
  req.url = scheme + "://" + (IsIpHost(host_port) ? host_port : req.host) + req.resource;
  req.headers.emplace_back("Host", req.host);
  req.headers.emplace_back("Date", date_text);
  req.headers.emplace_back("Content-Type", std::string(kContentType));
  req.headers.emplace_back("Content-MD5", md5);
  for (auto& h : log_headers) req.headers.push_back(std::move(h));
  req.headers.emplace_back("Authorization", "LOG " + credentials.access_key_id + ":" + signature);
  return req;
}

}  // namespace ali
