// Small text helpers of the handlers.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Every word of `words` that occurs in `text` as a byte substring, in list order (an empty word
// always occurs; an empty list gives an empty list).
std::vector<std::string> SensitiveWords(std::string_view text,
                                        const std::vector<std::string>& words);

}  // namespace tools
