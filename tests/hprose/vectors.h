// Loading the recorded Hprose vectors, and small builders for expected values.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "clients/hprose/hprose.h"

namespace hprose {
// Test failure messages show values readably.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }
}  // namespace hprose

namespace hprose_test {

// HPROSE_VECTORS_DIR is a macro that the build has to define as a string.
inline nlohmann::json LoadVectors(const std::string& file) {
  std::ifstream in(std::string(HPROSE_VECTORS_DIR) + "/" + file);
  // ASSERT works only in functions returning void, so a missing file is recorded here and parsing
  // the empty text then throws.
  EXPECT_TRUE(in.good()) << "cannot open " << file;
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Takes two digits per byte, so "6162" gives "ab". An odd last digit is dropped.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Keeps the entries in the given order and does not look for repeated keys.
inline hprose::Value M(std::initializer_list<std::pair<hprose::Value, hprose::Value>> entries) {
  hprose::Map m;
  for (const auto& [k, v] : entries) m.push_back({k, v});
  return m;
}

inline hprose::Value O(std::string cls,
                       std::initializer_list<std::pair<std::string, hprose::Value>> fields) {
  hprose::Object o{std::move(cls), {}};
  for (const auto& [k, v] : fields) o.fields.push_back({k, v});
  return o;
}

inline hprose::Value L(std::initializer_list<hprose::Value> items) { return hprose::List(items); }

// Passes the parts on without a range check, which lets tests build month 13. Zero year, month and
// day stand for a time alone.
inline hprose::Value Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0,
                          bool utc = false) {
  return hprose::DateTime{y, mo, d, h, mi, s, ns, utc};
}

// The text must be a valid GUID, because the parse result is dereferenced directly.
inline hprose::Value Guid(std::string_view text) { return *hprose::Guid::Parse(text); }

inline hprose::Value Bin(std::string data) { return hprose::Bytes{std::move(data)}; }

}  // namespace hprose_test
