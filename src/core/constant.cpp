/*
 * Looks a kind up in a fixed table that is built on the first call.
 */
#include "core/constant.h"

#include <map>

namespace constant {

std::string ClubKindName(int64_t kind) {
  static const std::map<int64_t, std::string> kNames = {{0, "亲友圈"}, {1, "团队赛"}};
  const auto it = kNames.find(kind);
  return it == kNames.end() ? std::string() : it->second;
}

}  // namespace constant
