// Binding of form fields and JSON bodies into record fields, and the required-field check.
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "form/form.h"
#include "form/quote.h"

namespace form::detail {

namespace {

using Json = nlohmann::json;

using internal::Quote;

// Fills record fields, seen as type-erased slots, from form texts or a JSON body. BindRequestSlots
// picks the source, then BindFormSlots looks each slot up and converts its text with SetFromText,
// or BindJsonSlots lets JsonReader store values while the parser reports them. Integers are
// checked against the slot's byte width before the Store helpers narrow them. Both routes end in
// CheckRequired, which needs all values in place. The first failure stops the work, and fields
// written before it keep their new values.
core::Error FieldError(const Slot& s, std::string_view what) {
  return core::Error::New("form: field " + Quote(s.key) + ": " + std::string(what));
}

// One byte gives -(1 << 7) = -128. Eight bytes take the library limit, because negating 1 << 63
// would overflow int64_t.
int64_t MinOf(uint8_t bytes) {
  return bytes >= 8 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bytes * 8 - 1));
}
int64_t MaxOf(uint8_t bytes) {
  return bytes >= 8 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bytes * 8 - 1)) - 1;
}
// One byte gives (1 << 8) - 1 = 255. Eight bytes are split off because shifting a 64-bit value by
// 64 is undefined.
uint64_t UmaxOf(uint8_t bytes) {
  return bytes >= 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (bytes * 8)) - 1;
}

// The caller must have checked `v` against MinOf and MaxOf: the casts narrow silently. The width
// selects the pointer type, so it has to match the real member behind `target`.
void StoreInt(const Slot& s, int64_t v) {
  switch (s.bytes) {
    case 1:
      *static_cast<int8_t*>(s.target) = static_cast<int8_t>(v);
      break;
    case 2:
      *static_cast<int16_t*>(s.target) = static_cast<int16_t>(v);
      break;
    case 4:
      *static_cast<int32_t*>(s.target) = static_cast<int32_t>(v);
      break;
    default:
      *static_cast<int64_t*>(s.target) = v;
      break;
  }
}

// As with StoreInt, the range check against UmaxOf comes before the call; 256 stored into one byte
// would become 0.
void StoreUint(const Slot& s, uint64_t v) {
  switch (s.bytes) {
    case 1:
      *static_cast<uint8_t*>(s.target) = static_cast<uint8_t>(v);
      break;
    case 2:
      *static_cast<uint16_t*>(s.target) = static_cast<uint16_t>(v);
      break;
    case 4:
      *static_cast<uint32_t*>(s.target) = static_cast<uint32_t>(v);
      break;
    default:
      *static_cast<uint64_t*>(s.target) = v;
      break;
  }
}

void StoreFloat(const Slot& s, double v) {
  if (s.bytes == 4) {
    *static_cast<float*>(s.target) = static_cast<float>(v);
  } else {
    *static_cast<double*>(s.target) = v;
  }
}

// Judges the stored value, not whether it was sent, so a required boolean passes only when true.
bool IsZero(const Slot& s) {
  switch (s.kind) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kBool: {
      uint64_t bits = 0;
      // Copying just the field's own bytes into a zeroed word serves each width with one test, and
      // comparing with zero does not depend on byte order.
      std::memcpy(&bits, s.target, s.bytes);
      return bits == 0;
    }
    case Kind::kFloat:
      return s.bytes == 4 ? *static_cast<float*>(s.target) == 0
                          : *static_cast<double*>(s.target) == 0;
    case Kind::kString:
      return static_cast<std::string*>(s.target)->empty();
  }
  return true;
}

// Decimal digits only, at least one; false on overflow of uint64.
bool ParseDigits(std::string_view t, uint64_t& v) {
  if (t.empty()) return false;
  v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since the product could wrap unnoticed. With v =
    // 1844674407370955161, a next digit of 5 just reaches the uint64 maximum and passes, while 6
    // is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// A form text into one field, as Go's strconv parses it (empty text: zero).
core::Error SetFromText(const Slot& s, std::string_view t) {
  switch (s.kind) {
    case Kind::kString:
      static_cast<std::string*>(s.target)->assign(t);
      return {};
    case Kind::kInt: {
      if (t.empty()) {
        StoreInt(s, 0);
        return {};
      }
      bool negative = false;
      std::string_view digits = t;
      // Only one sign is removed, so "+-5" still fails the digit check below.
      if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      uint64_t magnitude = 0;
      // A lone sign leaves no digits and is refused here. Scanning before ParseDigits keeps its
      // failure for overflow alone, so the two causes get different messages.
      bool decimal = !digits.empty();
      for (char c : digits) decimal = decimal && c >= '0' && c <= '9';
      if (!decimal) return FieldError(s, Quote(t) + " is not a decimal integer");
      // The negative side reaches one further: for one byte "-128" has magnitude 128 and fits the
      // limit 128, while "128" exceeds 127.
      const uint64_t limit = negative ? static_cast<uint64_t>(MaxOf(s.bytes)) + 1
                                      : static_cast<uint64_t>(MaxOf(s.bytes));
      if (!ParseDigits(digits, magnitude) || magnitude > limit) {
        return FieldError(s, Quote(t) + " is out of range");
      }
      // Negating in unsigned arithmetic wraps by definition, so magnitude 2^63 becomes the int64
      // minimum without signed overflow.
      StoreInt(s, negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
      return {};
    }
    case Kind::kUint: {
      if (t.empty()) {
        StoreUint(s, 0);
        return {};
      }
      bool decimal = true;
      // No sign is accepted for unsigned fields, so even "+5" fails.
      for (char c : t) decimal = decimal && c >= '0' && c <= '9';
      if (!decimal) return FieldError(s, Quote(t) + " is not an unsigned decimal integer");
      uint64_t v = 0;
      if (!ParseDigits(t, v) || v > UmaxOf(s.bytes)) {
        return FieldError(s, Quote(t) + " is out of range");
      }
      StoreUint(s, v);
      return {};
    }
    case Kind::kBool: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
      for (auto w : kTrue) {
        if (t == w) {
          *static_cast<bool*>(s.target) = true;
          return {};
        }
      }
      for (auto w : kFalse) {
        if (t == w) {
          *static_cast<bool*>(s.target) = false;
          return {};
        }
      }
      return FieldError(s, Quote(t) + " is not a boolean");
    }
    case Kind::kFloat: {
      if (t.empty()) {
        StoreFloat(s, 0);
        return {};
      }
      // std::from_chars does not accept a leading plus, so it is taken off first.
      std::string_view n = t.front() == '+' ? t.substr(1) : t;
      if (n.empty() || n.front() == '+') return FieldError(s, Quote(t) + " is not a number");
      double v = 0;
      std::errc ec{};
      const char* end = nullptr;
      if (s.bytes == 4) {
        // Parsing straight to float rounds once and applies float's own range; widening to double
        // and narrowing again in StoreFloat keeps the value exact.
        float f = 0;
        const auto r = std::from_chars(n.data(), n.data() + n.size(), f);
        ec = r.ec;
        end = r.ptr;
        v = f;
      } else {
        const auto r = std::from_chars(n.data(), n.data() + n.size(), v);
        ec = r.ec;
        end = r.ptr;
      }
      if (ec == std::errc::result_out_of_range) return FieldError(s, Quote(t) + " is out of range");
      // from_chars stops at the first character it cannot use, so "1.5x" succeeds with `end` at
      // the x; the pointer check turns that into a failure.
      if (ec != std::errc{} || end != n.data() + n.size()) {
        return FieldError(s, Quote(t) + " is not a number");
      }
      StoreFloat(s, v);
      return {};
    }
  }
  return {};
}

// False when the text holds a double quote, a backslash, a blank or a control character.
bool IsPlainWord(std::string_view t) {
  for (char c : t) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // count as control characters.
    if (c == '"' || c == '\\' || c == ' ' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Looks at the fields after binding, so an explicit "0" fails like an absent one, and a non-zero
// value set before binding satisfies the rule.
core::Error CheckRequired(std::span<const Slot> slots) {
  for (const auto& s : slots) {
    if (s.required && IsZero(s)) return FieldError(s, "required but missing, zero or empty");
    // The kind test has to precede the cast, as only a string slot's target is a std::string. An
    // empty text passes this check.
    if (s.plain_word && s.kind == Kind::kString &&
        !IsPlainWord(*static_cast<const std::string*>(s.target))) {
      return FieldError(s, "holds a double quote, backslash, blank or control character");
    }
  }
  return {};
}

// Reads a JSON body as a stream of events, without building a document: the top level must be
// an object (or null); its members are matched to fields in document order, by key exactly or
// else without regard to ASCII case; nested values of other members are skipped.
class JsonReader final : public nlohmann::json_sax<Json> {
 public:
  explicit JsonReader(std::span<const Slot> slots) : slots_(slots) {}

  core::Error error;  // set when a value did not fit its field

  bool null() override {
    if (depth_ == 0) return true;  // a null body binds nothing
    // Goes through Scalar although it stores nothing, so that the pending slot is used up.
    return Scalar([](const Slot&) { return core::Error{}; });
  }
  bool boolean(bool v) override {
    return Scalar([&](const Slot& s) {
      if (s.kind != Kind::kBool) return Mismatch(s, "a boolean");
      *static_cast<bool*>(s.target) = v;
      return core::Error{};
    });
  }
  bool number_integer(number_integer_t v) override {
    return Scalar([&](const Slot& s) {
      // Non-negative values share the path of number_unsigned; below, only negative ones remain,
      // so the lower bound alone is checked.
      if (v >= 0) return SetUnsigned(s, static_cast<uint64_t>(v));
      switch (s.kind) {
        case Kind::kInt:
          if (v < MinOf(s.bytes)) return FieldError(s, "the number is out of range");
          StoreInt(s, v);
          return core::Error{};
        case Kind::kFloat:
          StoreFloat(s, static_cast<double>(v));
          return core::Error{};
        case Kind::kUint:
          return FieldError(s, "the number is out of range");
        default:
          return Mismatch(s, "a number");
      }
    });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Scalar([&](const Slot& s) { return SetUnsigned(s, v); });
  }
  bool number_float(number_float_t v, const string_t&) override {
    return Scalar([&](const Slot& s) {
      // Numbers written with a fraction or exponent arrive here, so 1.0 and 1e3 are refused for
      // integer fields.
      if (s.kind == Kind::kInt || s.kind == Kind::kUint) {
        return FieldError(s, "an integer is needed");
      }
      if (s.kind != Kind::kFloat) return Mismatch(s, "a number");
      StoreFloat(s, v);
      return core::Error{};
    });
  }
  // The parser hands over its text by mutable reference, so it can be moved into the field instead
  // of copied.
  bool string(string_t& v) override {
    return Scalar([&](const Slot& s) {
      if (s.kind != Kind::kString) return Mismatch(s, "a text");
      *static_cast<std::string*>(s.target) = std::move(v);
      return core::Error{};
    });
  }
  bool binary(binary_t&) override { return Fail(core::Error::New("form: malformed JSON body")); }

  bool start_object(std::size_t) override { return Open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Fail(core::Error::New("form: JSON body is not an object"));
    return Open();
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& k) override {
    // Keys inside nested objects are ignored. An unknown key sets the slot to null, which makes
    // its value skipped. A repeated member matches again, so its last non-null value stays, unlike
    // in forms.
    if (depth_ == 1) slot_ = Match(k);
    return true;
  }

  // Leaves `error` unset, so BindJsonSlots can tell broken syntax from a refused value and word
  // the message itself.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar value: the body itself (an error), a member of the top object
  // (bound when its key names a field), or something nested (skipped).
  template <class Set>
  bool Scalar(Set set) {
    if (depth_ == 0) return Fail(core::Error::New("form: JSON body is not an object"));
    if (depth_ != 1 || slot_ == nullptr) return true;
    // Cleared on use: a slot serves the one value after its key.
    const Slot* s = std::exchange(slot_, nullptr);
    if (auto err = set(*s)) return Fail(std::move(err));
    return true;
  }

  bool Open() {
    // No slot kind takes a nested value, so a matched member fails. In
    // {"x":{"clubid":5},"clubid":7} the unknown x only raises the depth, its inner clubid is
    // skipped, and 7 is bound.
    if (depth_ == 1 && slot_ != nullptr) return Fail(Mismatch(*slot_, "an object or a list"));
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  // Two passes let an exact match win over an earlier slot that differs only in case: with slots
  // "ID" and "id", the member "id" gets the second.
  const Slot* Match(std::string_view k) const {
    for (const auto& s : slots_) {
      if (s.key == k) return &s;
    }
    for (const auto& s : slots_) {
      if (core::EqualFoldAscii(s.key, k)) return &s;
    }
    return nullptr;
  }

  core::Error SetUnsigned(const Slot& s, uint64_t v) {
    switch (s.kind) {
      case Kind::kInt:
        // MaxOf is never negative, so the cast keeps its value and the comparison stays unsigned.
        if (v > static_cast<uint64_t>(MaxOf(s.bytes))) {
          return FieldError(s, "the number is out of range");
        }
        StoreInt(s, static_cast<int64_t>(v));
        return {};
      case Kind::kUint:
        if (v > UmaxOf(s.bytes)) return FieldError(s, "the number is out of range");
        StoreUint(s, v);
        return {};
      case Kind::kFloat:
        StoreFloat(s, static_cast<double>(v));
        return {};
      default:
        return Mismatch(s, "a number");
    }
  }

  static core::Error Mismatch(const Slot& s, std::string_view got) {
    // Indexed by the numeric value of Kind, so its order must follow that enum.
    static constexpr std::string_view kWant[] = {"a number", "a number", "true or false",
                                                 "a number", "a text"};
    return FieldError(
        s, std::string(kWant[static_cast<int>(s.kind)]) + " is needed, not " + std::string(got));
  }

  // Returns false so that a callback can pass it on directly, which stops the parser.
  bool Fail(core::Error err) {
    error = std::move(err);
    return false;
  }

  std::span<const Slot> slots_;
  // The field waiting for its value, set by key(); null when the member is unknown or already
  // bound.
  const Slot* slot_ = nullptr;
  // Number of open objects and arrays: 0 outside the body, 1 among the members of the top object.
  int depth_ = 0;
};

}  // namespace

core::Error BindFormSlots(std::span<const Slot> slots, const Values& first, const Values* second) {
  for (const auto& s : slots) {
    auto value = first.Find(s.key);
    // The second source counts only when the key is absent from the first; an empty text in the
    // first still wins.
    if (!value && second != nullptr) value = second->Find(s.key);
    // An absent field keeps whatever the record held before.
    if (!value) continue;
    if (auto err = SetFromText(s, *value)) return err;
  }
  return CheckRequired(slots);
}

core::Error BindJsonSlots(std::span<const Slot> slots, std::string_view body) {
  JsonReader reader(slots);
  const bool parsed = Json::sax_parse(body.begin(), body.end(), &reader,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  // Checked before `parsed`, because a refused value also makes the parse return false and would
  // otherwise be reported as malformed.
  if (reader.error) return reader.error;
  if (!parsed) {
    // Starts true, so a body of no bytes at all counts as empty too.
    bool blank = true;
    for (char c : body) blank = blank && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
    return core::Error::New(blank ? "form: empty JSON body" : "form: malformed JSON body");
  }
  return CheckRequired(slots);
}

core::Error BindRequestSlots(std::span<const Slot> slots, RequestForm& request, Sources sources) {
  // A JSON body gives no form fields here, so its members are never bound and required fields left
  // at zero fail.
  if (sources == Sources::kBodyForm) {
    if (const auto& err = request.BodyFormError()) return err;
    return BindFormSlots(slots, request.BodyForm(), nullptr);
  }
  switch (request.Kind()) {
    case BodyKind::kJson:
      return BindJsonSlots(slots, request.Body());
    case BodyKind::kMultipart:
      // The query's fields are not read, but a malformed query fails as in any form request.
      if (const auto& err = request.BodyFormError()) return err;
      if (const auto& err = request.QueryFormError()) return err;
      return BindFormSlots(slots, request.BodyForm(), nullptr);
    case BodyKind::kUrlEncoded:
      break;
  }
  if (const auto& err = request.BodyFormError()) return err;
  if (const auto& err = request.QueryFormError()) return err;
  // The body goes first, so its field wins over a query field of the same name.
  return BindFormSlots(slots, request.BodyForm(), &request.QueryForm());
}

}  // namespace form::detail
