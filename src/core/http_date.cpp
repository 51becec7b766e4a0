#include "core/http_date.h"

#include <cstdio>
#include <ctime>

namespace core {

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

core::Result<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  // "Mon, 01 Jan 2024 00:00:00 GMT"
  const auto bad = [&] { return core::Error::New("invalid date: " + std::string(text)); };
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return bad();
  const auto num = [&](std::size_t pos, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) mon = i;
  }
  if (mon < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':' || !num(5, 2, tm.tm_mday) || !num(12, 4, tm.tm_year) ||
      !num(17, 2, tm.tm_hour) || !num(20, 2, tm.tm_min) || !num(23, 2, tm.tm_sec)) {
    return bad();
  }
  tm.tm_mon = mon;
  tm.tm_year -= 1900;
  const std::time_t secs = timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return bad();
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace core
