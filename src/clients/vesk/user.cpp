// JSON decoding of the User record: through its field table, with the matching rules the
// service's peers rely on (keys without regard to case, unknown keys ignored, null keeps the
// field, a member of the wrong type skipped and reported while the others are decoded).
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "clients/vesk/vesk.h"
#include "core/ascii.h"
#include "core/text.h"

namespace vesk {
namespace {

using json = nlohmann::ordered_json;  // members in document order: the first mismatch is reported

std::string_view JsonKind(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

template <class T>
std::string_view GoKind() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, int64_t>) return "int";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint";
  return "struct";
}

template <class R>
void DecodeRecord(const json& obj, R& out, std::string_view path, core::Error& first);

// Decodes one member into `field`; a mismatch is noted in `first` (when still empty).
template <class T>
void DecodeMember(const json& j, T& field, std::string_view where, core::Error& first) {
  auto mismatch = [&](std::string what) {
    if (!first) {
      first = core::Error::New(
          text::Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", what, where,
                        GoKind<T>()));
    }
  };
  if (j.is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return mismatch(std::string(JsonKind(j)));
    field = j.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number()) return mismatch(std::string(JsonKind(j)));
    const std::string lexeme = j.dump();
    if (j.is_number_float()) return mismatch("number " + lexeme);
    if constexpr (std::is_signed_v<T>) {
      if (j.is_number_unsigned() &&
          j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return mismatch("number " + lexeme);
      }
      const int64_t v =
          j.is_number_unsigned() ? static_cast<int64_t>(j.get<uint64_t>()) : j.get<int64_t>();
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return mismatch("number " + lexeme);
      }
      field = static_cast<T>(v);
    } else {
      if (!j.is_number_unsigned()) return mismatch("number " + lexeme);
      field = static_cast<T>(j.get<uint64_t>());
    }
  } else if constexpr (requires { typename T::element_type; }) {
    using E = typename T::element_type;
    if (!j.is_object()) return mismatch(std::string(JsonKind(j)));
    if (!field) field = std::make_shared<E>();
    DecodeRecord(j, *field, core::TypeName<E>(), first);
  }
}

template <class R>
void DecodeRecord(const json& obj, R& out, std::string_view type_name, core::Error& first) {
  const std::string_view type = type_name.substr(type_name.find('.') + 1);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    bool done = false;
    // An exact match wins over one that differs only in case.
    for (int pass = 0; pass < 2 && !done; ++pass) {
      core::ForEachField<R>([&](const auto& f) {
        if (done) return;
        if (pass == 0 ? f.key != key : !core::EqualFoldAscii(f.key, key)) return;
        done = true;
        DecodeMember(it.value(), f.Of(out), text::Sprintf("%s.%s", type, f.key), first);
      });
    }
  }
}

}  // namespace

core::Error DecodeUser(std::string_view text, User& user) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Parse again for the decoder's message; nothing has been decoded.
    try {
      json again = json::parse(text);
    } catch (const json::exception& e) {
      std::string what = e.what();
      if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) {
        what.erase(0, p + 2);
      }
      return core::Error::New(what);
    }
    return core::Error::New("invalid JSON");
  }
  if (!doc.is_object()) {
    if (doc.is_null()) return {};
    return core::Error::New(text::Sprintf(
        "json: cannot unmarshal %s into Go value of type veskclient.User", JsonKind(doc)));
  }
  core::Error first;
  DecodeRecord(doc, user, User::kTypeName, first);
  return first;
}

}  // namespace vesk
