/*
 * Sends both overloads through one linear search template, so with duplicates the lowest index
 * wins, and an empty list gives -1 because begin equals end.
 */
#include "utils/utils.h"

#include <algorithm>

namespace utils {

namespace {
template <class List>
int IndexOf(std::string_view needle, const List& list) {
  const auto it = std::find(list.begin(), list.end(), needle);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}
}  // namespace

int InArray(std::string_view needle, std::span<const std::string_view> list) {
  return IndexOf(needle, list);
}

int InArray(std::string_view needle, const std::vector<std::string>& list) {
  return IndexOf(needle, list);
}

}  // namespace utils
