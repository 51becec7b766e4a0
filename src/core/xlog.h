// The structured console logger (on spdlog) that the prop server client writes through.
//
// Lines go to standard error, parts separated by tabs: time "2021-12-31 10:47:06.050", the
// level in capitals, the caller as dir/file:line, the message, then the fields as a JSON
// object when there are any. Entries at error level and above carry a stack trace. Every
// level from debug up is written. Thread-safe; set up on first use.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/source_location.h"
#include "core/text.h"

namespace xlog {

enum class Level { kDebug, kInfo, kWarn, kError };

// A key-value field; the value is kept as JSON.
struct Field {
  std::string key;
  std::string json;
};
Field String(std::string key, std::string_view value);
Field Int(std::string key, int64_t value);
Field Any(std::string key, std::string_view printed);  // a value already printed as text

// A format with the location it stands for.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text_, core::SourceLocation loc_ = core::SourceLocation::current())  // NOLINT
      : text(text_), loc(loc_) {}
  Format(std::string_view text_, core::SourceLocation loc_) : text(text_), loc(loc_) {}
  std::string_view text;
  core::SourceLocation loc;
};

// A handle. The two handles differ in which caller a line names: `S()` is for wrapping
// functions, which forward their own caller's location in the Format; `L()` names the
// direct caller.
class Handle {
 public:
  template <class... A>
  void Debugf(Format f, const A&... a) const {
    Write(Level::kDebug, f.loc, text::Sprintf(f.text, a...), {});
  }
  template <class... A>
  void Infof(Format f, const A&... a) const {
    Write(Level::kInfo, f.loc, text::Sprintf(f.text, a...), {});
  }
  template <class... A>
  void Warnf(Format f, const A&... a) const {
    Write(Level::kWarn, f.loc, text::Sprintf(f.text, a...), {});
  }
  template <class... A>
  void Errorf(Format f, const A&... a) const {
    Write(Level::kError, f.loc, text::Sprintf(f.text, a...), {});
  }
  // A message with fields.
  void Infow(Format msg, std::initializer_list<Field> fields) const {
    Write(Level::kInfo, msg.loc, msg.text, fields);
  }
  void Errorw(Format msg, std::initializer_list<Field> fields) const {
    Write(Level::kError, msg.loc, msg.text, fields);
  }

  void Write(Level level, const core::SourceLocation& loc, std::string_view message,
             std::initializer_list<Field> fields) const;
};

const Handle& S();  // for wrappers: reports the location they forward
const Handle& L();  // reports its direct caller

// The line as written, without the time stamp and stack trace (exposed for tests).
std::string Compose(Level level, const core::SourceLocation& loc, std::string_view message,
                    std::initializer_list<Field> fields);

}  // namespace xlog
