/*
 * Each connection runs in Serve on its own thread: it parses one request at a time, has Check
 * judge it without the lock, then applies the switches, stores the outcome and writes the answer.
 * Check returns a Verdict, and a 200 there can still be turned into a refusal by a switch.
 * Counters, stored records and switches share mu_, and cv_ wakes both the tests waiting on counts
 * and the connections held in a delay or a silence. Records are stored before the response is
 * written, so a client that has its 200 can look them up at once.
 */
#include "sim/log-sink/log_sink.h"

#include <arpa/inet.h>
#include <google/protobuf/arena.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "clients/ali/putlogs.h"
#include "core/clock.h"
#include "sim/common/listen.h"
#include "sim/log-sink/log.pb.h"

namespace logsink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Status 200 means accepted. The code and message are filled only for a refusal, while logs is
// counted for an accepted request even when its records are not wanted.
struct Verdict {
  unsigned status = 200;
  std::string error_code;
  std::string message;
  std::size_t logs = 0;         // decoded
  std::vector<Record> records;  // when wanted
};

// Leaves logs at 0 and records empty, so replacing an accepted verdict with a refusal also drops
// its decoded records.
Verdict Refuse(unsigned status, std::string code, std::string message) {
  Verdict v;
  v.status = status;
  v.error_code = std::move(code);
  v.message = std::move(message);
  return v;
}

// A missing header and an empty one both give an empty text, so the equality checks in Check
// refuse an absent header without a separate test. Names match in any letter case.
std::string Header(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  return it == req.end() ? std::string() : std::string(it->value());
}

// Checks one PutLogs request as the service does and decodes its records.
Verdict Check(const Options& opt, const http::request<http::string_body>& req, RequestInfo& info,
              bool want_records) {
  const std::string target(req.target());
  const std::string& body = req.body();
  // Filled before the first check, so that a refused request is still listed with what it sent.
  // The raw size and log count stay 0 when a check before them fails.
  info.target = target;
  info.host = Header(req, "Host");
  info.date = Header(req, "Date");
  info.compress_type = Header(req, "x-log-compresstype");
  info.body_bytes = body.size();

  // The path: /logstores/<logstore>/shards/lb or /shards/route?key=...
  std::string path = target;
  // Names and values are kept as sent, with no percent-decoding, because the signature is computed
  // from them. "key=1&x" gives ("key", "1") and ("x", "").
  ali::Pairs query;
  if (const std::size_t q = target.find('?'); q != std::string::npos) {
    path = target.substr(0, q);
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const std::size_t eq = pair.find('=');
      query.emplace_back(std::string(pair.substr(0, eq)),
                         eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  constexpr std::string_view kPrefix = "/logstores/";
  std::string logstore;
  // An empty logstore marks a path that is not accepted. For "/logstores/app/shards/lb" the prefix
  // is 11 characters and the next slash is at 14, which leaves "app" and the tail "/shards/lb".
  if (path.starts_with(kPrefix)) {
    const std::size_t slash = path.find('/', kPrefix.size());
    if (slash != std::string::npos) {
      logstore = path.substr(kPrefix.size(), slash - kPrefix.size());
      const std::string tail = path.substr(slash);
      if (tail != "/shards/lb" && tail != "/shards/route") logstore.clear();
      // The route form needs exactly one parameter, named key. The lb form takes any query, which
      // still enters the signature.
      if (tail == "/shards/route" && (query.size() != 1 || query[0].first != "key")) {
        logstore.clear();
      }
    }
  }
  if (req.method() != http::verb::post || logstore.empty()) {
    return Refuse(404, "NotFound", "no such resource: " + target);
  }
  // The project is the text before the first dot: "shop.example" gives "shop". A leading dot would
  // make it empty, so that is refused too.
  const std::size_t dot = info.host.find('.');
  if (dot == std::string::npos || dot == 0) {
    return Refuse(400, "MissingHost", "the Host header does not name a project");
  }
  const std::string project = info.host.substr(0, dot);
  if (Header(req, "x-log-apiversion") != "0.6.0") {
    return Refuse(400, "InvalidAPIVersion", "x-log-apiversion must be 0.6.0");
  }
  if (Header(req, "x-log-signaturemethod") != "hmac-sha1") {
    return Refuse(400, "ParameterInvalid", "x-log-signaturemethod must be hmac-sha1");
  }
  const std::string content_type = Header(req, "Content-Type");
  if (content_type != "application/x-protobuf") {
    return Refuse(400, "InvalidContentType", "Content-Type must be application/x-protobuf");
  }
  auto date = ali::ParseHttpDate(info.date);
  if (!date) return Refuse(400, "InvalidDateFormat", date.error().Text());
  const auto skew = core::Now() - *date;
  // The skew is tested in both directions. With the default of 15 minutes, a Date 16 minutes old
  // is refused and one 10 minutes ahead passes.
  if (skew > opt.max_skew || skew < -opt.max_skew) {
    return Refuse(400, "RequestTimeExpired", "the request's Date is too far from now");
  }
  const std::string md5 = Header(req, "Content-MD5");
  // The digest covers the body as sent, so it is compared before any decompression.
  if (md5 != ali::Md5HexUpper(body)) {
    return Refuse(400, "InvalidContentMD5", "Content-MD5 does not match the body");
  }
  ali::Pairs log_headers;
  for (const auto& field : req) {
    log_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // The signature is rebuilt from the request's own parts: the digest already matched to the body,
  // the path without its query, and the query as separate pairs. The literal "POST" is enough
  // because other methods were refused above.
  const std::string expected =
      "LOG " + opt.access_key_id + ":" +
      ali::HmacSha1Base64(
          opt.access_key_secret,
          ali::StringToSign("POST", md5, content_type, info.date, log_headers, path, query));
  if (Header(req, "Authorization") != expected) {
    return Refuse(401, "SignatureNotMatch", "the signature does not match");
  }
  const std::string raw_size_text = Header(req, "x-log-bodyrawsize");
  std::size_t raw_size = 0;
  // The empty test is needed because all_of holds for an empty text. Digits only and at most 12 of
  // them keep stoull from throwing, since 999999999999 fits in 64 bits.
  if (raw_size_text.empty() ||
      !std::all_of(raw_size_text.begin(), raw_size_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      raw_size_text.size() > 12) {
    return Refuse(400, "MissingBodyRawSize", "x-log-bodyrawsize is missing or not a number");
  }
  raw_size = std::stoull(raw_size_text);
  info.raw_size = raw_size;
  // Must come before the decompression, which is given this declared size.
  if (raw_size > opt.max_body) return Refuse(400, "PostBodyTooLarge", "the body is too large");
  std::string raw;
  if (info.compress_type == "lz4") {
    auto plain = ali::Lz4Decompress(body, raw_size);
    if (!plain) return Refuse(400, "PostBodyUncompressError", plain.error().Text());
    raw = std::move(plain).value();
  } else if (info.compress_type.empty()) {
    if (raw_size != body.size()) {
      return Refuse(400, "InvalidBodyRawSize", "x-log-bodyrawsize differs from the body");
    }
    raw = body;
  } else {
    return Refuse(400, "InvalidCompressType", "unknown x-log-compresstype");
  }
  // An arena per request: a batch holds thousands of small messages.
  google::protobuf::Arena arena;
  // The arena owns the group and frees it when Check returns, so what outlives the call is copied
  // into Records below.
  pb::LogGroup& group = *google::protobuf::Arena::CreateMessage<pb::LogGroup>(&arena);
  if (!group.ParseFromString(raw)) {
    return Refuse(400, "PostBodyInvalid", "the body is not a LogGroup");
  }
  Verdict v;
  v.logs = static_cast<std::size_t>(group.logs_size());
  info.logs = v.logs;
  if (!want_records) return v;
  v.records.reserve(v.logs);
  // Tags, topic and source belong to the whole group, so each record gets its own copy of them.
  Pairs tags;
  for (const auto& t : group.logtags()) tags.emplace_back(t.key(), t.value());
  for (const auto& log : group.logs()) {
    Record r;
    r.project = project;
    r.logstore = logstore;
    r.topic = group.topic();
    r.source = group.source();
    r.time = log.time();
    for (const auto& c : log.contents()) r.contents.emplace_back(c.key(), c.value());
    r.tags = tags;
    v.records.push_back(std::move(r));
  }
  return v;
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() { Stop(); }

core::Error Server::Start(uint16_t port) {
  {
    std::lock_guard lock(mu_);
    // Reset before accepting, so that a start after Stop works: a connection that saw the flag
    // still set would be closed unanswered.
    stopping_ = false;
  }
  if (core::Error err = connections_.Start({.port = port, .max_connections = 4096})) return err;
  port_ = connections_.port();
  return {};
}

void Server::Stop() {
  {
    // The flag comes first because closing sockets does not wake a thread waiting on cv_, and
    // connections_.Stop() waits for those threads. The lock is released before that call since
    // Serve needs it to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;  // ends the delays and the silences
    cv_.notify_all();
  }
  connections_.Stop();
}

std::string Server::Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void Server::Serve(int fd) {
  {
    std::lock_guard lock(mu_);
    ++accepted_;
    ++open_;
  }
  asio::io_context ioc;
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  // Lives across requests because a read may take in bytes of the next one. The parser is made
  // anew for each request, as it handles a single message.
  beast::flat_buffer buffer;
  while (!ec) {
    http::request_parser<http::string_body> parser;
    // Bounds the body as sent, while Check bounds the declared size after decompression.
    parser.body_limit(options_.max_body);
    parser.header_limit(64 << 10);
    http::read(sock, buffer, parser, ec);
    if (ec) break;
    const http::request<http::string_body>& req = parser.get();
    RequestInfo info;
    info.at = std::chrono::steady_clock::now();
    bool want_records = options_.record;
    {
      std::lock_guard lock(mu_);
      want_records = want_records || on_record_ != nullptr;
    }
    Verdict v = Check(options_, req, info, want_records);

    // The 11 is " HTTP/1.1" plus the line end, and the 2 is the blank line. "POST /a" counts 4 + 1
    // + 2 + 11 = 18 before the blank line, and "Host: x" counts 4 + 2 + 1 + 2 = 9.
    std::size_t bytes =
        req.method_string().size() + 1 + req.target().size() + 11 + 2 + req.body().size();
    for (const auto& field : req)
      bytes += field.name_string().size() + 2 + field.value().size() + 2;

    std::function<void(const Record&)> callback;
    std::function<void(const RequestInfo&)> on_request;
    bool answer = true;
    std::size_t request_id = 0;
    {
      std::unique_lock lock(mu_);
      request_id = ++request_count_;
      bytes_received_ += bytes;
      // A request that fails the checks does not use up a FailNext entry. Queued entries win over
      // the lasting status: SetStatus(503) with FailNext(400, 2) answers 400, 400, then 503. A
      // queued 200 lets one request through.
      if (v.status != 200) {
        rejected_++;
      } else if (!fail_next_.empty() || status_ != 0) {
        unsigned status = status_;
        if (!fail_next_.empty()) {
          status = fail_next_.front();
          fail_next_.pop_front();
        }
        if (status != 200)
          v = Refuse(status, status >= 500 ? "InternalServerError" : "Refused",
                     "refused by the sink's switch");
      }
      if (silent_) {
        // Waiting releases mu_, so other connections and the switches go on working. When silence
        // ends the request is still not answered, and its connection closes.
        cv_.wait(lock, [&] { return !silent_ || stopping_; });
        answer = false;
      } else if (delay_.count() > 0) {
        // Only Stop cuts the wait short; a new delay applies to later requests.
        cv_.wait_for(lock, delay_, [&] { return stopping_; });
      }
      if (stopping_) answer = false;
      info.status = answer ? v.status : 0;
      info.error_code = v.error_code;
      if (options_.record) requests_.push_back(info);
      // Copied under the lock and called after it is released, so a callback may use the server's
      // methods without deadlock.
      callback = on_record_;
      on_request = on_request_;
      cv_.notify_all();
    }
    if (on_request) on_request(info);
    if (!answer) break;

    http::response<http::string_body> res{static_cast<http::status>(v.status), req.version()};
    res.set("x-log-requestid", std::to_string(request_id));
    if (v.status != 200) {
      res.set(http::field::content_type, "application/json");
      res.body() =
          "{\"errorCode\":\"" + v.error_code + "\",\"errorMessage\":\"" + v.message + "\"}";
    }
    res.keep_alive(req.keep_alive());
    // Sets the Content-Length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    // Kept before the answer leaves, so a client that saw 200 finds its records here.
    if (v.status == 200) {
      // Callbacks run before the count rises, so once WaitForRecords returns they have already
      // seen the records it counted. The records are moved away only afterwards.
      if (callback) {
        for (const Record& r : v.records) callback(r);
      }
      std::lock_guard lock(mu_);
      record_count_ += v.logs;
      if (options_.record) {
        for (Record& r : v.records) records_.push_back(std::move(r));
      }
      cv_.notify_all();
    }
    http::write(sock, res, ec);
    if (!req.keep_alive()) break;
  }
  (void)sock.release(ec);  // the fd stays the connection server's to close
  std::lock_guard lock(mu_);
  --open_;
  cv_.notify_all();
}

void Server::SetStatus(unsigned status) {
  std::lock_guard lock(mu_);
  // 0 stands for no switch, so setting 200 restores normal answers.
  status_ = status == 200 ? 0 : status;
}

void Server::FailNext(unsigned status, int count) {
  std::lock_guard lock(mu_);
  // Adds to what is still queued: FailNext(500, 2) then FailNext(404, 1) answers 500, 500, 404.
  for (int i = 0; i < count; ++i) fail_next_.push_back(status);
}

void Server::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void Server::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
  // Wakes the connections held in silence so that they can close.
  cv_.notify_all();
}

void Server::OnRequest(std::function<void(const RequestInfo&)> callback) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(callback);
}

void Server::OnRecord(std::function<void(const Record&)> callback) {
  std::lock_guard lock(mu_);
  on_record_ = std::move(callback);
}

std::vector<Record> Server::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<RequestInfo> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t Server::RequestCount() const {
  std::lock_guard lock(mu_);
  return request_count_;
}

std::size_t Server::RecordCount() const {
  std::lock_guard lock(mu_);
  return record_count_;
}

std::size_t Server::Rejected() const {
  std::lock_guard lock(mu_);
  return rejected_;
}

uint64_t Server::BytesReceived() const {
  std::lock_guard lock(mu_);
  return bytes_received_;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool Server::WaitForOpenConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  // Reads open_ directly because WaitFor already holds mu_; calling OpenConnections() here would
  // lock it twice.
  return WaitFor([&] { return open_ == n; }, timeout);
}

std::size_t Server::Connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Switches and connection counts are kept. Request ids start again from 1, since they come from
// request_count_.
void Server::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
  requests_.clear();
  request_count_ = 0;
  record_count_ = 0;
  rejected_ = 0;
  bytes_received_ = 0;
}

bool Server::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns the predicate's value at the timeout, so a condition met at the last moment still
  // counts as true.
  return cv_.wait_for(lock, timeout, pred);
}

bool Server::WaitForRecords(std::size_t n, std::chrono::milliseconds timeout) const {
  // At least n, because one batch can raise the count by many at once, such as from 3 to 103 when
  // waiting for 50.
  return WaitFor([&] { return record_count_ >= n; }, timeout);
}

bool Server::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return request_count_ >= n; }, timeout);
}

}  // namespace logsink
