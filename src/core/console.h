// The plain dated console lines that a few components write to the standard streams, in the
// form of the platform's line logger: the local date and time, a blank, the message, one line.
//
//   core::ConsoleLine(stderr, text::Sprintf("kafka SendMessage .... %v \n", err));
//   // 2021/12/31 10:47:06 kafka SendMessage .... broker down
//
// Thread-safe: each line is written with one call and flushed, so lines of concurrent writers
// never interleave.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace core {

// "2006/01/02 15:04:05 " in local time.
std::string DateTimePrefix();

// Writes the prefix and `message` as one line (a newline is added unless it ends with one).
void ConsoleLine(std::FILE* stream, std::string_view message);

}  // namespace core
