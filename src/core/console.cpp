/*
 * Builds the whole dated line in one string, then writes and flushes it.
 */
#include "core/console.h"

#include <ctime>

namespace core {

std::string DateTimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void ConsoleLine(std::FILE* stream, std::string_view message) {
  std::string line = DateTimePrefix();
  line.append(message);
  // The prefix ends in a blank, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace core
