// Generic configuration values and their decoding into records.
//
// A YAML document, a JSON document or a namespace's key-value map is first read into a
// `Value` tree; `Decode` then fills a record (core::Record) from it through the record's field
// table. A map key matches a field when it equals the field's tag (the field's key, for the
// tag names "yaml" and "json") or, for any other tag name or a field without a key, the
// field's name; failing an exact match, a match without regard to case is taken. Keys without
// a field are ignored. Nested maps fill nested records (and shared references to them, made
// new), sequences fill lists, maps fill maps. A value of the wrong kind fails the decoding with
// an error naming the key path; the other fields are still filled.
//
// Scalars: a plain YAML scalar, a JSON number or boolean is typed on use (an integer field
// takes "8080", "0x1f" or "1e3", a bool field takes YAML 1.1 booleans such as "true", "yes",
// "on"); a quoted YAML scalar, a JSON string or a key-value value is text, which an integer or
// bool field refuses. A text field takes any scalar as written. A null leaves the field as
// it was.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/traits.h"

namespace agollo {

struct Value {
  struct Entry;
  enum class Kind { kNull, kScalar, kText, kList, kMap };

  static Value Null();
  static Value Scalar(std::string s);
  static Value Text(std::string s);
  static Value List();
  static Value Map();
  static Value Of(Kind k, std::string s);

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar || kind == Kind::kText; }

  // The value of the last entry whose key is `key` (a scalar), or null when none.
  const Value* Find(std::string_view key) const;
  // Appends a map entry.
  void Add(Value key, Value value);

  Kind kind = Kind::kNull;
  std::string text;            // kScalar, kText
  std::vector<Value> items;    // kList
  std::vector<Entry> entries;  // kMap, in document order
};

// A map entry (named like a pair). Declared after Value is complete, so that the list of
// entries is a list of a complete type on every compiler.
struct Value::Entry {
  Value first;
  Value second;
};

inline Value Value::Of(Kind k, std::string s) {
  Value v;
  v.kind = k;
  v.text = std::move(s);
  return v;
}
inline Value Value::Null() { return Value{}; }
inline Value Value::Scalar(std::string s) { return Of(Kind::kScalar, std::move(s)); }
inline Value Value::Text(std::string s) { return Of(Kind::kText, std::move(s)); }
inline Value Value::List() { return Of(Kind::kList, {}); }
inline Value Value::Map() { return Of(Kind::kMap, {}); }
inline void Value::Add(Value key, Value value) {
  entries.push_back(Entry{std::move(key), std::move(value)});
}

// Limits on what a document may expand to.
inline constexpr std::size_t kMaxDocumentBytes = 16 << 20;
inline constexpr int kMaxDepth = 256;
inline constexpr std::size_t kMaxNodes = 1 << 20;  // aliases included

// A parsed document: on a syntax error, what was read before it, and the error.
struct Parsed {
  Value value;
  core::Error error;
};

// The first document of a YAML text.
Parsed ParseYaml(std::string_view text);
// A JSON text.
Parsed ParseJson(std::string_view text);

struct DecodeOptions {
  std::string_view tag_name = "yaml";
};

// Namespace name → its cached key-value map.
using NamespaceMap = std::map<std::string, std::map<std::string, std::string>>;

// What a client's cache decodes from: a map from namespace name to content, where a namespace
// whose name contains ".yaml" (or else ".json") gives its "content" value parsed as YAML (JSON)
// and is left out when that value is absent or empty (a syntax error keeps what was read
// before it), and any other namespace gives its whole key-value map as texts. In
// one-namespace mode with exactly one entry, that entry alone, when it came from the first
// namespace (in name order); nullopt when the first namespace gave none.
std::optional<Value> NamespaceDocument(const NamespaceMap& namespaces, bool one_namespace_mode);

namespace detail {

struct Ctx {
  bool use_key = true;  // field keys act as tags
  std::vector<std::string> errors;
};

std::string Join(std::string_view path, std::string_view key);
void Fail(Ctx& ctx, std::string_view path, std::string_view expected, const Value& got);
bool DecodeBool(const Value& v, bool& out, Ctx& ctx, std::string_view path);
bool DecodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max, Ctx& ctx,
                  std::string_view path, bool text_ok = false);
bool DecodeUnsigned(const Value& v, uint64_t& out, uint64_t max, Ctx& ctx, std::string_view path,
                    bool text_ok = false);
bool DecodeDouble(const Value& v, double& out, Ctx& ctx, std::string_view path);
bool DecodeString(const Value& v, std::string& out, Ctx& ctx, std::string_view path);
// The entry of `map` that a field named `want` takes: exact, else without regard to case.
const Value* Match(const Value& map, std::string_view want);
core::Error Finish(Ctx& ctx);

using core::IsMap;
using core::IsOptional;
using core::IsShared;
using core::IsVector;

template <class T>
bool DecodeAny(const Value& v, T& out, Ctx& ctx, const std::string& path, bool key = false);

template <core::Record T>
bool DecodeRecord(const Value& v, T& out, Ctx& ctx, const std::string& path) {
  if (v.kind != Value::Kind::kMap) {
    Fail(ctx, path, "a map", v);
    return false;
  }
  bool ok = true;
  core::ForEachField<T>([&](const auto& f) {
    const std::string_view want = ctx.use_key && !f.key.empty() ? f.key : f.name;
    if (const Value* item = Match(v, want)) {
      ok = DecodeAny(*item, f.Of(out), ctx, Join(path, want)) && ok;
    }
  });
  return ok;
}

template <class T>
bool DecodeAny(const Value& v, T& out, Ctx& ctx, const std::string& path, bool key) {
  if (v.IsNull()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(v, out, ctx, path);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t n = 0;
    if (!DecodeSigned(v, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), ctx, path,
                      key)) {
      return false;
    }
    out = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t n = 0;
    if (!DecodeUnsigned(v, n, std::numeric_limits<T>::max(), ctx, path, key)) return false;
    out = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (!DecodeDouble(v, d, ctx, path)) return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(v, out, ctx, path);
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != Value::Kind::kList) {
      Fail(ctx, path, "a list", v);
      return false;
    }
    T list;
    bool ok = true;
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      typename T::value_type item{};
      ok = DecodeAny(v.items[i], item, ctx, path + "[" + std::to_string(i) + "]") && ok;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return ok;
  } else if constexpr (IsMap<T>::value) {
    if (v.kind != Value::Kind::kMap) {
      Fail(ctx, path, "a map", v);
      return false;
    }
    bool ok = true;
    for (const auto& [k, item] : v.entries) {
      typename T::key_type mk{};
      const std::string kpath = Join(path, k.IsScalar() ? std::string_view(k.text) : "?");
      if (!DecodeAny(k, mk, ctx, kpath, true)) {
        ok = false;
        continue;
      }
      typename T::mapped_type mv{};
      if (auto it = out.find(mk); it != out.end()) mv = it->second;
      ok = DecodeAny(item, mv, ctx, kpath) && ok;
      out[std::move(mk)] = std::move(mv);
    }
    return ok;
  } else if constexpr (IsShared<T>::value) {
    using R = std::remove_const_t<typename T::element_type>;
    R fresh = out ? R(*out) : R{};
    const bool ok = DecodeAny(v, fresh, ctx, path);
    if (ok || v.kind == Value::Kind::kMap) out = std::make_shared<R>(std::move(fresh));
    return ok;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type fresh = out ? *out : typename T::value_type{};
    const bool ok = DecodeAny(v, fresh, ctx, path);
    out = std::move(fresh);
    return ok;
  } else if constexpr (core::Record<T>) {
    return DecodeRecord(v, out, ctx, path);
  } else {
    static_assert(sizeof(T) == 0, "agollo::Decode: no decoding for this field type");
  }
}

}  // namespace detail

// Fills `out` from `v` (a map). Every field that can be filled is filled; the error, if any,
// names each value that could not be decoded.
template <core::Record T>
core::Error Decode(const Value& v, T& out, const DecodeOptions& opts = {}) {
  if (v.IsNull()) return {};
  detail::Ctx ctx;
  ctx.use_key = opts.tag_name == "yaml" || opts.tag_name == "json";
  detail::DecodeRecord(v, out, ctx, "");
  return detail::Finish(ctx);
}

}  // namespace agollo
