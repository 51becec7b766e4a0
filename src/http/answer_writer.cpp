/*
 * Builds a complete HTTP/1.1 response in one string: status line, headers, blank line and body.
 * WriteAnswer takes its date as text and reads no clock; HttpDate gives the current date from a
 * per-thread cache. Reason has fixed phrases for some statuses and asks Beast for the others.
 */
#include "http/answer_writer.h"

#include <time.h>

#include <boost/beast/http.hpp>
#include <charconv>

#include "core/http_date.h"

namespace http::internal {

namespace {

void AppendNumber(std::string& out, std::size_t n) {
  // A 64-bit number has at most 20 digits, so the conversion can't run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

std::string_view Reason(unsigned status) {
  namespace bhttp = boost::beast::http;
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default: {
      auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
      return {r.data(), r.size()};
    }
  }
}

std::string_view HttpDate() {
  thread_local time_t cached = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  time_t now = time(nullptr);
  // Formats at most once per second in each thread. The view returned points into the thread's
  // buffer, so a call in a later second changes its text.
  if (now != cached) {
    len = core::HttpDate(std::chrono::system_clock::from_time_t(now)).copy(buf, sizeof buf);
    cached = now;
  }
  return {buf, len};
}

void WriteAnswer(std::string& out, unsigned status, std::string_view content_type,
                 std::span<const std::pair<std::string, std::string>> headers,
                 std::string_view body, std::string_view date, const Framing& framing) {
  out.clear();
  out += "HTTP/1.1 ";
  AppendNumber(out, status);
  out += ' ';
  out += Reason(status);
  out += "\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += date;
  out += "\r\n";
  const bool bodyless = status == 204 || status == 304 || status < 200;
  if (!bodyless) {
    out += "Content-Length: ";
    AppendNumber(out, body.size());
    out += "\r\n";
  }
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.http10) {
    // HTTP/1.1 connections persist by default; only an HTTP/1.0 client has to be told.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  // An answer to HEAD states the length of its body, say 120, but leaves the body out; 204, 304
  // and 1xx have neither.
  if (!bodyless && !framing.head) out += body;
}

}  // namespace http::internal
