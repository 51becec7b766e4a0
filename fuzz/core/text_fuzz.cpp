// Formats arbitrary format texts against a fixed set of arguments.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string format(reinterpret_cast<const char*>(data), size);
  const std::vector<int> list{1, 2};
  const std::map<std::string, int> map{{"a", 1}};
  (void)text::Sprintf(format, 42, "text", 3.5, list, map, core::Error::New("e"), -7);
  return 0;
}
