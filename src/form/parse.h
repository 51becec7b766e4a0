// Private to the form library: the parsers with what their public forms leave out.
#pragma once

#include <string_view>

#include "core/error.h"
#include "form/form.h"

namespace form::internal {

// A parse's error, and whether it stopped at a count limit (fields or parts) of its Limits.
struct Parsed {
  core::Error error;
  bool over_limit = false;
};

Parsed ParseQuery(std::string_view text, Values& out, const Limits& limits);
Parsed ParseMultipart(std::string_view content_type, std::string_view body, Values& out,
                      const Limits& limits);
Parsed ParseBodyForm(std::string_view content_type, std::string_view body, Values& out,
                     const Limits& limits);

}  // namespace form::internal
