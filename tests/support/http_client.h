// A small blocking HTTP/1.1 client for tests that talk to a server on 127.0.0.1: whole requests
// or raw bytes, answers parsed by Beast, and a way to tell that the server closed the
// connection. Every read gives up after `kReadLimit`, so a test that expects an answer which
// never comes fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

inline constexpr std::chrono::seconds kReadLimit{20};

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
  bool keep_alive = true;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    namespace asio = boost::asio;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // Not inherited by the servers a test starts, which would hold the connection open.
    ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
    timeval tv{static_cast<time_t>(kReadLimit.count()), 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // Writes raw bytes; false when the server has closed the connection.
  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Reads one answer; std::nullopt when the connection ends (or times out) before one.
  // With `head`, the answer is read as one to a HEAD request: its headers only.
  std::optional<Response> Read(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    auto& msg = parser.get();
    Response r;
    r.status = msg.result_int();
    for (const auto& f : msg) r.headers[std::string(f.name_string())] = std::string(f.value());
    r.body = msg.body();
    r.keep_alive = msg.keep_alive();
    return r;
  }

  // Sends a request and reads its answer.
  std::optional<Response> Do(std::string_view method, std::string_view target,
                             std::string_view body = {},
                             std::string_view content_type = "application/x-www-form-urlencoded",
                             std::string_view extra_headers = {}) {
    if (!Send(Request(method, target, body, content_type, extra_headers))) return std::nullopt;
    return Read();
  }

  // True when the server closes the connection (end of stream or reset) before sending
  // anything more; false when bytes arrive or the read limit passes.
  bool ClosedByServer() {
    if (buffer_.size() > 0) return false;
    char c;
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
    if (n > 0) return false;
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  // Reads and discards until the connection ends or the read limit passes; the bytes read.
  // `closed`: the server ended the connection (end of stream or reset).
  std::size_t Drain(bool& closed) {
    std::size_t total = buffer_.size();
    buffer_.consume(buffer_.size());
    char chunk[64 << 10];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
      total += n;
      if (ec) break;
    }
    closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    return total;
  }

  static std::string Request(std::string_view method, std::string_view target,
                             std::string_view body = {},
                             std::string_view content_type = "application/x-www-form-urlencoded",
                             std::string_view extra_headers = {}) {
    std::string r;
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    if (!body.empty() || method == "POST") {
      if (!content_type.empty()) r.append("Content-Type: ").append(content_type).append("\r\n");
      r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    r.append(extra_headers);
    r.append("\r\n");
    r.append(body);
    return r;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace testsupport
