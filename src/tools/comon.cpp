/*
 * Runs one substring search per listed word, so a word listed twice and found is returned twice.
 */
#include "tools/comon.h"

namespace tools {

std::vector<std::string> SensitiveWords(std::string_view text,
                                        const std::vector<std::string>& words) {
  std::vector<std::string> found;
  for (const std::string& w : words) {
    if (text.find(w) != std::string_view::npos) found.push_back(w);
  }
  return found;
}

}  // namespace tools
