// Go-style value printing: the printf verbs that the service's log lines and dumps are written
// in (%v %+v %#v %d %s %q %x %f %t %c with widths and flags), and Sprint's joining rule.
//
// Values print by kind: numbers in decimal, booleans as true/false, texts unchanged, errors as
// their text or "<nil>", lists as "[a b]", maps as "map[k:v]" in ascending key order, records
// (core::Record) through their field table as "{v}", "{Name:v}" or "pkg.T{Name:v}", and a
// pointer to a record (raw, shared_ptr, unique_ptr, optional) with a leading "&", "<nil>" when
// absent. Secret fields print a mask. A type may add `std::string String() const` (used by %v
// and %s) or a `GoPrint(std::string&, const T&, const text::Directive&)` found by argument lookup.
// Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/ascii.h"
#include "core/error.h"
#include "core/record.h"
#include "core/traits.h"

namespace text {

// The mask printed in place of a secret field's value.
inline constexpr std::string_view kSecretMask = "******";

// One parsed verb with its flags.
struct Directive {
  char verb = 'v';
  bool plus = false;     // '+': sign for numbers
  bool sharp = false;    // '#': 0x for %x
  bool plus_v = false;   // %+v: field names
  bool sharp_v = false;  // %#v: typed literal
  bool minus = false;    // '-': pad on the right
  bool zero = false;     // '0': pad numbers with zeros
  bool space = false;
  int width = -1;
  int precision = -1;
  int depth = 0;  // nesting level inside records, lists and maps
};

// Low-level appenders, shared by the printers below.
void AppendInt(std::string& out, int64_t v, const Directive& s);
void AppendUint(std::string& out, uint64_t v, const Directive& s);
void AppendFloat(std::string& out, double v, const Directive& s);
void AppendQuoted(std::string& out, std::string_view v);  // Go's strconv.Quote
void AppendBadVerb(std::string& out, const Directive& s, std::string_view type,
                   std::string_view value);

// Go's name for a type, as %#v and the "%!verb(type=value)" forms print it.
template <class T>
std::string GoTypeName();

template <class T>
void Print(std::string& out, const T& v, const Directive& s);

namespace detail {

using core::IsMap;
using core::PointeeOf;

template <class T>
struct IsList : core::IsVector<T> {};
template <class T, std::size_t N>
struct IsList<std::span<T, N>> : std::true_type {};

template <class T>
concept Text =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept CustomPrint = requires(std::string& out, const T& v, const Directive& s) {
  GoPrint(out, v, s);
};

template <class T>
concept Pointer = !Text<T> && !std::is_void_v<typename PointeeOf<T>::type>;

template <class T>
bool IsNull(const T& p) {
  if constexpr (requires { p.has_value(); }) {
    return !p.has_value();
  } else {
    return p == nullptr;
  }
}

template <class P>
const auto& Deref(const P& p) {
  return *p;
}

template <class T>
void PrintRecordBody(std::string& out, const T& v, const Directive& s) {
  Directive inner = s;
  inner.depth = s.depth + 1;
  inner.width = -1;
  inner.precision = -1;
  if (s.sharp_v) out += core::TypeName<T>();
  out += '{';
  bool first = true;
  core::ForEachField<T>([&](const auto& f) {
    if (f.Has(core::kHidden)) return;
    if (!first) out += s.sharp_v ? ", " : " ";
    first = false;
    if (s.plus_v || s.sharp_v) {
      out += f.name;
      out += ':';
    }
    if (f.Has(core::kSecret)) {
      if (s.sharp_v) {
        AppendQuoted(out, kSecretMask);
      } else {
        out += kSecretMask;
      }
    } else {
      Print(out, f.Of(v), inner);
    }
  });
  out += '}';
}

template <class K>
bool KeyLess(const K* a, const K* b) {
  return *a < *b;
}

}  // namespace detail

template <class T>
std::string GoTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    std::string n = std::is_signed_v<U> ? "int" : "uint";
    return n + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (detail::Text<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, core::Error>) {
    return "error";
  } else if constexpr (core::Record<U>) {
    return std::string(core::TypeName<U>());
  } else if constexpr (detail::Pointer<U>) {
    return "*" + GoTypeName<typename detail::PointeeOf<U>::type>();
  } else if constexpr (detail::IsMap<U>::value) {
    return "map[" + GoTypeName<typename U::key_type>() + "]" +
           GoTypeName<typename U::mapped_type>();
  } else if constexpr (detail::IsList<U>::value) {
    return "[]" + GoTypeName<typename U::value_type>();
  } else {
    return "?";
  }
}

template <class T>
void Print(std::string& out, const T& v, const Directive& s) {
  using U = std::remove_cvref_t<T>;
  const char verb = s.verb;
  if constexpr (detail::CustomPrint<U>) {
    GoPrint(out, v, s);
  } else if constexpr (std::is_same_v<U, bool>) {
    if (verb == 'v' || verb == 't') {
      out += v ? "true" : "false";
    } else {
      AppendBadVerb(out, s, "bool", v ? "true" : "false");
    }
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      AppendInt(out, static_cast<int64_t>(v), s);
    } else {
      AppendUint(out, static_cast<uint64_t>(v), s);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendFloat(out, static_cast<double>(v), s);
  } else if constexpr (detail::Text<U>) {
    std::string_view sv = v;
    if (verb == 'q' || s.sharp_v) {
      AppendQuoted(out, sv);
    } else if (verb == 'v' || verb == 's') {
      // The precision counts runes, as Go's does.
      if (s.precision >= 0) {
        std::size_t end = 0;
        for (int runes = 0; end < sv.size(); ++end) {
          const bool starts_rune = (static_cast<unsigned char>(sv[end]) & 0xC0) != 0x80;
          if (starts_rune && runes++ == s.precision) break;
        }
        sv = sv.substr(0, end);
      }
      out += sv;
    } else if (verb == 'x' || verb == 'X') {
      const char* digits = verb == 'x' ? core::kHexLower : core::kHexUpper;
      for (unsigned char c : sv) {
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    } else {
      AppendBadVerb(out, s, "string", sv);
    }
  } else if constexpr (std::is_same_v<U, core::Error>) {
    if (!v) {
      // Go: a nil error is "<nil>" under %v and a bad verb under any other.
      out += verb == 'v' ? "<nil>" : std::string("%!") + verb + "(<nil>)";
    } else if (verb == 'q' || s.sharp_v) {
      AppendQuoted(out, v.Text());
    } else {
      out += v.Text();
    }
  } else if constexpr (detail::Stringer<U>) {
    if constexpr (core::Record<U>) {
      if (s.sharp_v) {
        detail::PrintRecordBody(out, v, s);
        return;
      }
    }
    if (verb == 'q') {
      AppendQuoted(out, v.String());
    } else {
      out += v.String();
    }
  } else if constexpr (core::Record<U>) {
    detail::PrintRecordBody(out, v, s);
  } else if constexpr (detail::Pointer<U>) {
    using P = typename detail::PointeeOf<U>::type;
    if (detail::IsNull(v)) {
      if (s.sharp_v) {
        out += "(*" + GoTypeName<P>() + ")(nil)";
      } else {
        out += "<nil>";
      }
      return;
    }
    if constexpr (detail::Stringer<P> && !core::Record<P>) {
      Print(out, detail::Deref(v), s);
    } else if constexpr (core::Record<P> || detail::IsMap<P>::value || detail::IsList<P>::value) {
      if (s.depth == 0 || std::is_same_v<U, std::optional<P>>) {
        out += '&';
        Print(out, detail::Deref(v), s);
      } else {
        // Like Go, a pointer inside a structure prints as its address.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf,
                               reinterpret_cast<uintptr_t>(&detail::Deref(v)), 16);
        out += "0x";
        out.append(buf, r.ptr);
      }
    } else {
      Print(out, detail::Deref(v), s);
    }
  } else if constexpr (detail::IsMap<U>::value) {
    using K = typename U::key_type;
    std::vector<const K*> keys;
    keys.reserve(v.size());
    for (const auto& kv : v) keys.push_back(&kv.first);
    if constexpr (!std::is_same_v<U, std::map<K, typename U::mapped_type>>) {
      std::sort(keys.begin(), keys.end(), detail::KeyLess<K>);
    }
    Directive inner = s;
    inner.depth = s.depth + 1;
    inner.width = -1;
    inner.precision = -1;
    const bool typed = s.sharp_v;
    out += typed ? GoTypeName<U>() + "{" : std::string("map[");
    bool first = true;
    for (const K* k : keys) {
      if (!first) out += typed ? ", " : " ";
      first = false;
      Print(out, *k, inner);
      out += ':';
      Print(out, v.at(*k), inner);
    }
    out += typed ? '}' : ']';
  } else if constexpr (detail::IsList<U>::value) {
    Directive inner = s;
    inner.depth = s.depth + 1;
    inner.width = -1;
    const bool typed = s.sharp_v;
    out += typed ? GoTypeName<U>() + "{" : std::string("[");
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += typed ? ", " : " ";
      first = false;
      Print(out, item, inner);
    }
    out += typed ? '}' : ']';
  } else {
    static_assert(sizeof(U) == 0, "text::Print: no Go-style form for this type");
  }
}

// A type-erased argument of Sprintf.
class Arg {
 public:
  template <class T>
  Arg(const T& v)  // NOLINT: implicit by design
      : ptr_(&v),
        print_([](std::string& out, const void* p, const Directive& s) {
          Print(out, *static_cast<const T*>(p), s);
        }),
        type_([]() { return GoTypeName<T>(); }),
        is_text_(detail::Text<T>),
        is_number_(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {}
  void PrintTo(std::string& out, const Directive& s) const { print_(out, ptr_, s); }
  std::string Type() const { return type_(); }
  bool IsText() const { return is_text_; }
  bool IsNumber() const { return is_number_; }

 private:
  const void* ptr_;
  void (*print_)(std::string&, const void*, const Directive&);
  std::string (*type_)();
  bool is_text_;
  bool is_number_;
};

std::string VSprintf(std::string_view format, std::span<const Arg> args);
std::string VSprint(std::span<const Arg> args);

// Go's fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VSprintf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return VSprintf(format, list);
  }
}

// Go's fmt.Sprint: values in their plain form, a blank between two neighbours only when
// neither is text.
template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    const Arg list[] = {Arg(args)...};
    return VSprint(list);
  }
}

}  // namespace text
