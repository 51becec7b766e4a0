// The request a thread is serving, for the lines it logs: while a RequestScope lives, every
// service-log line written on its thread carries the request's id (logs reads Current()).
//
//   core::RequestScope scope(ctx.RequestId());  // `id` is read, not copied: it may be set later
//   models::CreateClub(...);                    // its log lines carry "rid=<id>"
//
// The scope refers to the caller's string, so an id assigned after the scope began (by the first
// middleware) is seen by later lines; the string must outlive the scope. Scopes nest: the inner
// one wins until it ends. Thread contract: a scope belongs to the thread that made it.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace core {

class RequestScope {
 public:
  explicit RequestScope(const std::string& id);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // The id of the request the calling thread serves; empty outside a scope.
  static std::string_view Current();

 private:
  const std::string* previous_;
};

// True when `id` may be taken from a client as a request id: 1 to kMaxRequestIdLength
// characters, each an ASCII letter, digit, '-', '_', '.' or ':' (safe in a header and a log line).
inline constexpr std::size_t kMaxRequestIdLength = 64;
bool SafeRequestId(std::string_view id);

// A new request id: 16 lowercase hexadecimal digits from a per-thread generator seeded once from
// the system's random source (no shared state); the digits alone allocate nothing (the
// request path's form).
inline constexpr std::size_t kNewRequestIdLength = 16;
using NewId = std::array<char, kNewRequestIdLength>;
NewId NewRequestIdDigits();
std::string NewRequestId();

}  // namespace core
