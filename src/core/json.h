// JSON writing through field tables, with Go's encoding rules (members in field order, map
// keys sorted, "<", ">" and "&" escaped, invalid UTF-8 replaced). Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/record.h"
#include "core/traits.h"

namespace core {

// Already-encoded JSON, written as it stands; empty text writes null.
struct RawJson {
  // Must hold one complete JSON value, because Append copies it without checking or escaping.
  std::string text;
};

namespace json {

void AppendString(std::string& out, std::string_view s);
void AppendDouble(std::string& out, double v);

template <class T>
void Append(std::string& out, const T& v);

namespace detail {
using core::IsVector;
template <class T>
using IsMap = core::IsOrderedMap<T>;
template <class T>
using IsPtr = std::bool_constant<core::kIsPointerLike<T>>;

// Decides what kOmitEmpty leaves out: zero numbers, false, empty text and containers, and
// pointer-like values that hold nothing. A type outside these cases counts as not empty and is
// written.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsPtr<T>::value) {
    // Separates types such as std::optional from pointers, which are compared with nullptr.
    if constexpr (requires { v.has_value(); }) {
      return !v.has_value();
    } else {
      return v == nullptr;
    }
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.text.empty();
  } else {
    return false;
  }
}

template <class K>
void AppendKey(std::string& out, const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    AppendString(out, k);
  } else {
    AppendString(out, std::to_string(k));
  }
}
}  // namespace detail

// Chooses the JSON form from the type at compile time and calls itself for field values, elements
// and pointed-to values. The order of the branches matters where a type fits more than one.
template <class T>
void Append(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  // bool is also an integral type, so it has to be tested first or true would come out as 1.
  if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendDouble(out, v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<U, RawJson>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (Record<U>) {
    out += '{';
    bool first = true;
    ForEachField<U>([&](const auto& f) {
      // This return and the next leave the lambda for one field only. Both come before the comma
      // is written, so a skipped field leaves no stray separator.
      if (f.key.empty()) return;
      const auto& value = f.Of(v);
      if (f.Has(kOmitEmpty) && detail::IsEmpty(value)) return;
      if (!first) out += ',';
      first = false;
      AppendString(out, f.key);
      out += ':';
      Append(out, value);
    });
    out += '}';
  } else if constexpr (detail::IsPtr<U>::value) {
    // Tests the pointer or optional itself, not what it holds: an optional containing 0 writes 0,
    // an empty one null.
    if (detail::IsEmpty(v)) {
      out += "null";
    } else {
      Append(out, *v);
    }
  } else if constexpr (detail::IsVector<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      Append(out, item);
    }
    out += ']';
  } else if constexpr (detail::IsMap<U>::value) {
    out += '{';
    bool first = true;
    // Text keys are written in the map's own order; other keys go through the sorted list below.
    if constexpr (std::is_convertible_v<const typename U::key_type&, std::string_view>) {
      for (const auto& [k, item] : v) {
        if (!first) out += ',';
        first = false;
        detail::AppendKey(out, k);
        out += ':';
        Append(out, item);
      }
    } else {
      // Go sorts the members by the key's text, so 10 comes before 2.
      std::vector<std::pair<std::string, const typename U::mapped_type*>> members;
      // The list points at the values instead of copying them, which holds because v is not
      // changed during the call.
      members.reserve(v.size());
      for (const auto& [k, item] : v) members.emplace_back(std::to_string(k), &item);
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, item] : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        Append(out, *item);
      }
    }
    out += '}';
  } else {
    // The condition depends on U, so it fails only when this branch is instantiated for an
    // unsupported type, not when the template is merely parsed.
    static_assert(sizeof(U) == 0, "core::json::Append: no JSON form for this type");
  }
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Append(out, v);
  return out;
}

}  // namespace json
}  // namespace core
