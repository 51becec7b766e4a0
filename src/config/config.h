// The service's configuration: one record read from the remote configuration service's YAML
// document, behind one reader-writer lock. Every accessor returns a copy. Thread-safe.
//
// (Interface fixed first so that other components can be written against it; the record
// and the rest of the interface are declared here as they are built.)
#pragma once

#include <cstdint>
#include <string>

namespace config {

int64_t GetPort();
bool GetFreeCard();
bool GetCross();
std::string RunMode();  // "release" when empty
std::string GetSignKey();
std::string GetDebugToken();

}  // namespace config
