// Parses arbitrary configuration documents (YAML, and JSON for the first byte's parity) and
// decodes them into the whole configuration record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agollo/decode.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const bool json = size > 0 && (data[0] & 1) != 0;
  const agollo::Parsed parsed = json ? agollo::ParseJson(doc) : agollo::ParseYaml(doc);
  config::EntityServer record;
  (void)agollo::Decode(parsed.value, record);
  return 0;
}
