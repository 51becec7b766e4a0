// Private to the form library: quoting of texts in error messages.
#pragma once

#include <string>
#include <string_view>

namespace form::internal {

// The text in double quotes, as Go's %q writes it for ASCII: '"' and '\' escaped, control and
// invalid bytes as \n, \t, \xNN and the like; valid multi-byte UTF-8 kept as it is. Texts longer
// than `max` bytes are cut there and followed by "...".
std::string Quote(std::string_view text, std::size_t max = 64);

}  // namespace form::internal
