/*
 * Maps error values to status codes by identity and supplies their text.
 */
#include "core/errs.h"

#include <array>
#include <map>
#include <utility>

namespace errs {

int32_t Code(const core::Error& err) {
  if (!err) return 0;
  const std::array<std::pair<const core::Error*, int32_t>, 6> table{{
      {&ErrOK, 0},
      {&ErrUnauthorized, 401},
      {&ErrParams, 99},
      {&ErrParamsAlt, 101},
      {&ErrParamsDot, 102},
      {&ErrRefresh, 103},
  }};
  // Comparing identity keeps ErrParams (99) and ErrParamsAlt (101) apart although their texts are
  // equal.
  for (const auto& [value, code] : table) {
    if (err.Is(*value)) return code;
  }
  return 99;
}

std::string Error(const core::Error& err) { return err ? err.Text() : ErrOK.Text(); }

}  // namespace errs
