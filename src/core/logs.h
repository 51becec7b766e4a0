// The service log: a process-wide levelled logger (0 error, 1 warning, 2 info, 3 debug).
//
// A line is prefix, the local time "2021/12/31 10:47:06.5" padded to 26, the level tag, the
// calling function and line, and the message. With savefile off each line goes to standard
// output in one write by the caller; with it on, lines go through a queue of 100 to one
// writer thread that writes one file per day ("<dir>/<file>-YYYY-MM-DD.log"). A line written
// while the thread serves a request (core::RequestScope) carries "rid=<id> " after the tag.
//
// Thread-safe. Init may run while others log: a message sees all old or all new settings.
// The level test comes before any formatting. Until Init, lines go to standard output at info.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/source_location.h"
#include "core/text.h"

namespace logs {

inline constexpr int kError = 0;
inline constexpr int kWarning = 1;
inline constexpr int kInfo = 2;
inline constexpr int kDebug = 3;
inline constexpr int kTrace = 4;

// Replaces the settings and starts a writer when savefile is on. A writer of earlier settings
// is retired: it writes what it has queued, closes its file and ends. With a prefix, every
// line starts with "[<prefix>] ".
void Init(std::string dir, std::string file, int64_t level, bool savefile,
          std::optional<std::string> prefix = std::nullopt);

// True when a message at `level` would be written now.
bool Enabled(int level);

// The tag of a level: "ERR", "WRN", "INF", "DBG", "TRC", else "unknown".
std::string_view Tag(int level);

// The time stamp form: "2006/01/02 15:04:05" plus up to six fractional digits, trailing
// zeros dropped (no dot for a zero fraction), in the local time zone.
std::string TimeStamp(std::chrono::system_clock::time_point t);

// A format text with the location of the call that gave it.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text_, core::SourceLocation loc_ = core::SourceLocation::current())  // NOLINT
      : text(text_), loc(loc_) {}
  std::string_view text;
  core::SourceLocation loc;
};

namespace detail {
// Writes one finished message at `level` for the caller at `loc` (level already checked).
void Write(int level, const core::SourceLocation& loc, std::string_view message);
}  // namespace detail

template <class... A>
void Errorf(Format f, const A&... args) {
  if (Enabled(kError)) detail::Write(kError, f.loc, text::Sprintf(f.text, args...));
}
template <class... A>
void Waringf(Format f, const A&... args) {
  if (Enabled(kWarning)) detail::Write(kWarning, f.loc, text::Sprintf(f.text, args...));
}
template <class... A>
void Infof(Format f, const A&... args) {
  if (Enabled(kInfo)) detail::Write(kInfo, f.loc, text::Sprintf(f.text, args...));
}
template <class... A>
void Debugf(Format f, const A&... args) {
  if (Enabled(kDebug)) detail::Write(kDebug, f.loc, text::Sprintf(f.text, args...));
}

// The plain calls: values joined as text::Sprint joins them, e.g. logs::Info("x", n).
// (The first value carries the call's location.)
struct First {
  template <class T>
  First(const T& v, core::SourceLocation loc_ = core::SourceLocation::current())  // NOLINT
      : arg(v), loc(loc_) {}
  text::Arg arg;
  core::SourceLocation loc;
};

namespace detail {
inline constexpr int kUnused = 0;  // keeps the argument arrays non-empty
void WritePlain(int level, const First& first, std::span<const text::Arg> rest);
}  // namespace detail

template <class... A>
void Error(First first, const A&... rest) {
  if (!Enabled(kError)) return;
  const text::Arg list[] = {text::Arg(rest)..., text::Arg(detail::kUnused)};
  detail::WritePlain(kError, first, std::span(list, sizeof...(A)));
}
template <class... A>
void Info(First first, const A&... rest) {
  if (!Enabled(kInfo)) return;
  const text::Arg list[] = {text::Arg(rest)..., text::Arg(detail::kUnused)};
  detail::WritePlain(kInfo, first, std::span(list, sizeof...(A)));
}
template <class... A>
void Debug(First first, const A&... rest) {
  if (!Enabled(kDebug)) return;
  const text::Arg list[] = {text::Arg(rest)..., text::Arg(detail::kUnused)};
  detail::WritePlain(kDebug, first, std::span(list, sizeof...(A)));
}

// Waits until every queued line has been written to its file, at most `limit`; false when
// lines were still waiting then. The process calls it before it ends, so a start-up failure's
// line is not lost in the queue.
bool Flush(std::chrono::milliseconds limit);

// Ends the process at once with `status` (no destructors, no atexit: other threads may be
// running), after the queued lines (at most 2 s) and standard output and error are flushed.
[[noreturn]] void FlushAndExit(int status);

// Tests: wait until every queued line has been written.
void FlushForTest();

// The function name the log line shows for a compiler-reported signature:
// "void admins::SetCate(http::Context&)" gives "admins::SetCate".
std::string FunctionName(std::string_view signature);

}  // namespace logs
