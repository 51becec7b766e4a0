// Records declared once, with a table of their fields.
//
// A record (request, answer, configuration section, table row) lists its fields in a static
// `fields` tuple; binding, JSON, YAML decoding, row mapping and the Go-style printing of log
// lines are all derived from that table. Optionally `kTypeName` gives the package-qualified
// type name that `%#v` prints ("admins.SetCateReq").
//
//   struct CancelopReq {
//     int64_t ClubID = 0;
//     std::string UUID;
//     static constexpr std::string_view kTypeName = "admins.CancelopReq";
//     static constexpr auto fields = std::tuple{
//         core::Field{"ClubID", &CancelopReq::ClubID, "clubid", core::kRequired},
//         core::Field{"UUID", &CancelopReq::UUID, "uuid", core::kRequired}};
//   };
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace core {

// Field flags.
inline constexpr unsigned kRequired = 1u << 0;   // binding: must be present and non-zero
inline constexpr unsigned kSecret = 1u << 1;     // printing: value replaced by a mask
inline constexpr unsigned kOmitEmpty = 1u << 2;  // JSON: member left out when zero or empty
inline constexpr unsigned kHidden = 1u << 3;     // printing: field left out entirely
// Binding: a text that holds a double quote, backslash, blank or control character (below
// U+0020) fails like a missing one, so the text can stand unchanged inside a quoted command.
inline constexpr unsigned kPlainWord = 1u << 4;

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;

  // name: the field's own name (what Name:value prints); key: its wire name, the same word
  // for the form field, JSON member, YAML key and SQL column; empty key: the field has none.
  constexpr Field(std::string_view name_, M C::*member_, std::string_view key_ = {},
                  unsigned flags_ = 0)
      : name(name_), member(member_), key(key_), flags(flags_) {}

  std::string_view name;
  M C::*member;
  std::string_view key;
  unsigned flags;

  constexpr bool Has(unsigned flag) const { return (flags & flag) != 0; }
  M& Of(C& obj) const { return obj.*member; }
  const M& Of(const C& obj) const { return obj.*member; }
};

template <class T>
concept Record = requires {
  std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value;
};

template <Record T>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(T::fields)>>;
}

// Calls fn(field) for every field of T, in declaration order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::fields);
}

// The package-qualified type name that `%#v` prints; empty when the record declares none.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    return {};
  }
}

}  // namespace core
