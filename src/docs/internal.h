// Shared by the docs sources.
#pragma once

#include <string>

namespace docs::internal {

// One documented form field of a route.
struct Param {
  const char* name;
  const char* type;  // "integer" or "string"
  const char* description;
  bool required;
};

// The document as a template: JSON with the six placeholders in place of the values.
std::string DocumentTemplate();

}  // namespace docs::internal
