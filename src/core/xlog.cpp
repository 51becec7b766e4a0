/*
 * Turns a level, a caller's location, a message and fields into one tab-separated line and writes
 * it to standard error through a single shared spdlog logger. The field helpers store each value
 * already encoded as JSON, so Compose can paste it in unchanged. Handle::Write composes the line,
 * appends a stack trace for errors, then hands the finished text to the logger, which puts the
 * time in front.
 */
#include "core/xlog.h"

#include <execinfo.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

#include "core/json.h"

namespace xlog {
namespace {

// The local static is built once, on the first call, even when threads race for it. Its pattern
// prints only the time and the text, because Compose has already put the level into the line.
std::shared_ptr<spdlog::logger> Console() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("xlog", std::move(sink));
    l->set_pattern("%Y-%m-%d %H:%M:%S.%e\t%v");
    l->set_level(spdlog::level::debug);
    l->flush_on(spdlog::level::debug);
    return l;
  }();
  return logger;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The last directory and the file name, as a short caller form.
std::string_view ShortFile(std::string_view path) {
  const auto last = path.rfind('/');
  // The test for 0 keeps `last - 1` below from wrapping around. "/src/core/xlog.cpp" gives
  // "core/xlog.cpp"; a path with fewer than two slashes comes back whole.
  if (last == std::string_view::npos || last == 0) return path;
  const auto prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  // The names come in one malloc'd block, so a single free releases the array and its texts. On
  // null the entry is still logged, without a trace.
  char** names = ::backtrace_symbols(frames, n);
  if (names == nullptr) return out;
  for (int i = 2; i < n; ++i) {  // skip the logger's own frames
    out += '\n';
    out += names[i];
  }
  ::free(names);
  return out;
}

}  // namespace

Field String(std::string key, std::string_view value) {
  std::string j;
  core::json::AppendString(j, value);
  return {std::move(key), std::move(j)};
}
Field Int(std::string key, int64_t value) { return {std::move(key), std::to_string(value)}; }
Field Any(std::string key, std::string_view printed) { return String(std::move(key), printed); }

std::string Compose(Level level, const core::SourceLocation& loc, std::string_view message,
                    std::initializer_list<Field> fields) {
  std::string line;
  line += LevelName(level);
  line += '\t';
  line += ShortFile(loc.file_name());
  line += ':';
  line += std::to_string(loc.line());
  line += '\t';
  line += message;
  if (fields.size() > 0) {
    line += "\t{";
    bool first = true;
    for (const Field& f : fields) {
      if (!first) line += ", ";
      first = false;
      core::json::AppendString(line, f.key);
      line += ": ";
      line += f.json;
    }
    line += '}';
  }
  return line;
}

void Handle::Write(Level level, const core::SourceLocation& loc, std::string_view message,
                   std::initializer_list<Field> fields) const {
  std::string line = Compose(level, loc, message, fields);
  if (level >= Level::kError) line += StackTrace();
  // The line is passed as an argument, not as the format, because the braces around its fields
  // would be read as format directives.
  Console()->log(ToSpd(level), "{}", line);
}

const Handle& S() {
  static const Handle h;
  return h;
}
const Handle& L() {
  static const Handle h;
  return h;
}

}  // namespace xlog
