// Request forms: URL-encoded and multipart/form-data parsing, query escaping, and binding of a
// request's form fields or JSON body into a record through its field table.
//
// Everything here is a pure function of its arguments and thread-safe, except `RequestForm`,
// which caches what it has parsed and belongs to one request (one thread at a time).
//
// Lifetimes: a `Values` filled by a parser refers into the text it was parsed from wherever a
// field needed no decoding; keep that text alive and unchanged while the `Values`, or anything
// moved from it, is used. A copy of a `Values` owns all its texts. `RequestForm` refers to the
// content type, body and query it was given; they must outlive it.
//
// Failures are `core::Error` values with a clear text; the handlers answer them as a binding
// failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/ascii.h"
#include "core/error.h"
#include "core/record.h"

namespace form {

// ---------------------------------------------------------------------------------------------
// Values

// An ordered multimap of form fields: every field is kept in the order it came, a lookup gives
// the first value of its key.
class Values {
 public:
  struct Entry {
    std::string_view key;
    std::string_view value;
  };

  Values() = default;
  Values(const Values& other);  // the copy owns all its texts
  Values& operator=(const Values& other);
  Values(Values&&) noexcept = default;
  Values& operator=(Values&&) noexcept = default;

  // Appends a field, copying its key and value.
  void Add(std::string_view key, std::string_view value);
  // Appends a field without copying: both texts must outlive this object (and its moves).
  void AddView(std::string_view key, std::string_view value);

  // The first value of `key`; std::nullopt when the key is absent.
  std::optional<std::string_view> Find(std::string_view key) const;
  // The first value of `key`; empty when the key is absent.
  std::string_view Get(std::string_view key) const {
    return Find(key).value_or(std::string_view{});
  }
  bool Has(std::string_view key) const { return Find(key).has_value(); }
  // Every value of `key`, in order.
  std::vector<std::string_view> All(std::string_view key) const;

  // The distinct keys in ascending byte order, each with its first value.
  std::vector<Entry> FirstValues() const;

  std::span<const Entry> Entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Room for `n` more fields without reallocation.
  void Reserve(std::size_t n) { entries_.reserve(entries_.size() + n); }
  // Room for `n` bytes that live as long as this object; used by the parsers for decoded texts.
  char* Allocate(std::size_t n);

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t used = 0;
  };
  std::string_view Own(std::string_view text);

  std::vector<Entry> entries_;
  std::vector<Chunk> chunks_;
};

// ---------------------------------------------------------------------------------------------
// Parsing

// Bounds on what one form may hold; reaching one is a parse error.
struct Limits {
  std::size_t max_fields = 10000;             // URL-encoded fields per text
  std::size_t max_parts = 1000;               // multipart parts per body
  std::size_t max_part_header_bytes = 16384;  // header block of one part
  std::size_t max_part_headers = 100;         // header lines of one part
};

// Parses URL-encoded text (a request body or a URL query string, without the '?') and appends
// its fields to `out`, as Go's url.ParseQuery does: fields are separated by '&', empty pieces
// are skipped, key and value are split at the first '=' (a piece without '=' is a key with the
// empty value), '+' decodes to a blank and "%XX" to its byte. A piece with a malformed escape
// or a ';' is left out and parsing goes on; the first such failure is returned.
core::Error ParseQuery(std::string_view text, Values& out, const Limits& limits = {});

// Parses a multipart/form-data body, given the request's Content-Type header (with its
// "boundary" parameter, quoted or not), and appends its form fields to `out`: each part whose
// Content-Disposition is form-data with a name; parts with a file name are files, not form
// fields. A missing boundary, a broken body or a limit reached is an error; `out` then holds the
// fields read before it.
core::Error ParseMultipart(std::string_view content_type, std::string_view body, Values& out,
                           const Limits& limits = {});

// What a request body holds, by its Content-Type media type (case-insensitive, parameters
// ignored): "application/json" a JSON document, "multipart/form-data" a multipart form, and any
// other type, or none, a URL-encoded form.
enum class BodyKind { kUrlEncoded, kMultipart, kJson };
BodyKind BodyKindOf(std::string_view content_type);

// The body form: the body's fields parsed by its kind (none for a JSON body).
core::Error ParseBodyForm(std::string_view content_type, std::string_view body, Values& out,
                          const Limits& limits = {});

// ---------------------------------------------------------------------------------------------
// Escaping and the signed text

// Go's url.QueryEscape (core's, named here for the callers that sign forms): ASCII letters,
// digits and "-", "_", ".", "~" stay; a blank becomes "+"; every other byte (UTF-8 bytes of
// non-ASCII text included) becomes "%" and two uppercase hexadecimal digits. So "*" is "%2A".
using core::AppendQueryEscape;
using core::QueryEscape;

// Go's url.QueryUnescape: '+' is a blank, "%XX" its byte; a malformed escape is an error.
core::Result<std::string> QueryUnescape(std::string_view text);

// The sorted join of a form: its distinct keys except `excluded`, in ascending byte order, each
// as key "=" QueryEscape(first value), joined with "&"; no key gives the empty text.
// For ban_reason "a b", clubid "12" and a sign: "ban_reason=a+b&clubid=12".
std::string JoinEscaped(const Values& form, std::string_view excluded);

// ---------------------------------------------------------------------------------------------
// Binding

// One request's sources for binding, parsed on first use and kept. Not thread-safe.
class RequestForm {
 public:
  // `query` is the URL's raw query string without the '?'.
  RequestForm(std::string_view content_type, std::string_view body, std::string_view query,
              const Limits& limits = {});

  BodyKind Kind() const { return kind_; }
  std::string_view Body() const { return body_; }

  // The body form (URL-encoded or multipart fields; empty for a JSON body) and its parse error.
  const Values& BodyForm();
  const core::Error& BodyFormError();
  // The URL query's fields and their parse error.
  const Values& QueryForm();
  const core::Error& QueryFormError();
  // The error of the body form or the query (of what has been parsed) when it has more fields
  // or parts than the limits allow; such a form is cut at the limit and must be refused whole.
  const core::Error& LimitError() const { return limit_error_; }

 private:
  std::string_view content_type_;
  std::string_view body_;
  std::string_view query_;
  Limits limits_;
  BodyKind kind_;
  bool body_parsed_ = false;
  bool query_parsed_ = false;
  Values body_form_;
  Values query_form_;
  core::Error body_error_;
  core::Error query_error_;
  core::Error limit_error_;
};

// Where binding may read from.
enum class Sources {
  // By the content type: a JSON object body; the multipart fields; or the URL-encoded body
  // fields together with the URL query fields (a body field before a query field of its name).
  kAll,
  // The body form only (URL-encoded or multipart fields): never the URL query, never a JSON
  // body. For requests admitted by their signature, which covers the body form alone.
  kBodyForm,
};

// Binds a request into `out` through its field table (a field's key is its form field and JSON
// member; fields without a key are left alone). Rules:
// - only the first value of a repeated form field is taken;
// - a number field takes a decimal integer text (a leading '+' or '-' only for signed fields);
//   an absent field or an empty text leaves it 0; a text that is not a decimal integer or does
//   not fit the field's width and sign fails; floating fields take a decimal number, boolean
//   fields what Go's strconv.ParseBool takes (1, t, T, TRUE, true, True and the like);
// - a JSON body must be an object; its members are matched to keys exactly or else without
//   regard to ASCII case, unknown members are ignored, null leaves a field as it is; a number
//   field takes only a JSON number (an integer for integer fields), a text field only a JSON
//   text, a boolean field only true or false;
// - then every field marked core::kRequired must be non-zero (numbers) or non-empty (texts), and
//   every text field marked core::kPlainWord must hold no '"', '\\', blank or control character.
// A parse error of the body form, or (for a form body when the query may be read) of the
// query, fails the binding. `out` may be partly filled on failure.
template <core::Record T>
core::Error Bind(RequestForm& request, T& out, Sources sources = Sources::kAll);

// The same rules over given sources: form fields from `first`, then `second` (may be null).
template <core::Record T>
core::Error BindForm(const Values& first, const Values* second, T& out);
template <core::Record T>
core::Error BindJson(std::string_view body, T& out);

// ---------------------------------------------------------------------------------------------
// Implementation details of the binding templates.

namespace detail {

enum class Kind : uint8_t { kInt, kUint, kBool, kFloat, kString };

// One field of a record, erased to what binding needs.
struct Slot {
  std::string_view key;
  Kind kind;
  uint8_t bytes;  // width of the number
  bool required;
  void* target;
  bool plain_word = false;  // core::kPlainWord: a text without '"', '\\', blank or control
};

core::Error BindFormSlots(std::span<const Slot> slots, const Values& first, const Values* second);
core::Error BindJsonSlots(std::span<const Slot> slots, std::string_view body);
core::Error BindRequestSlots(std::span<const Slot> slots, RequestForm& request, Sources sources);

template <class M>
constexpr Slot SlotOf(std::string_view key, bool required, M& member) {
  if constexpr (std::is_same_v<M, bool>) {
    return {key, Kind::kBool, 1, required, &member};
  } else if constexpr (std::is_integral_v<M>) {
    static_assert(sizeof(M) <= 8);
    return {key, std::is_signed_v<M> ? Kind::kInt : Kind::kUint, static_cast<uint8_t>(sizeof(M)),
            required, &member};
  } else if constexpr (std::is_floating_point_v<M>) {
    static_assert(std::is_same_v<M, float> || std::is_same_v<M, double>);
    return {key, Kind::kFloat, static_cast<uint8_t>(sizeof(M)), required, &member};
  } else if constexpr (std::is_same_v<M, std::string>) {
    return {key, Kind::kString, 0, required, &member};
  } else {
    static_assert(sizeof(M) == 0, "form: no binding for this field type");
  }
}

template <core::Record T>
constexpr std::size_t KeyedFieldCount() {
  std::size_t n = 0;
  core::ForEachField<T>([&](const auto& f) { n += f.key.empty() ? 0 : 1; });
  return n;
}

template <core::Record T>
auto SlotsOf(T& out) {
  std::array<Slot, KeyedFieldCount<T>()> slots{};
  std::size_t i = 0;
  core::ForEachField<T>([&](const auto& f) {
    if (f.key.empty()) return;
    slots[i] = SlotOf(f.key, f.Has(core::kRequired), f.Of(out));
    slots[i++].plain_word = f.Has(core::kPlainWord);
  });
  return slots;
}

}  // namespace detail

template <core::Record T>
core::Error Bind(RequestForm& request, T& out, Sources sources) {
  const auto slots = detail::SlotsOf(out);
  return detail::BindRequestSlots(slots, request, sources);
}

template <core::Record T>
core::Error BindForm(const Values& first, const Values* second, T& out) {
  const auto slots = detail::SlotsOf(out);
  return detail::BindFormSlots(slots, first, second);
}

template <core::Record T>
core::Error BindJson(std::string_view body, T& out) {
  const auto slots = detail::SlotsOf(out);
  return detail::BindJsonSlots(slots, body);
}

}  // namespace form
