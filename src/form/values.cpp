// Values, URL-encoded parsing, query escaping and the sorted join.
#include <algorithm>
#include <cstring>

#include "core/ascii.h"
#include "form/form.h"
#include "form/parse.h"
#include "form/quote.h"

namespace form {

namespace {

// Smallest chunk that Allocate makes, so that many short keys and values share one heap block; a
// larger request, say 2000 bytes, gets a chunk of just its size.
constexpr std::size_t kMinChunk = 512;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

Values::Values(const Values& other) { *this = other; }

// A deep copy: entries that were only views (see AddView) are copied too, so the result doesn't
// depend on a body or query buffer staying alive. Views taken earlier from this object's own
// chunks dangle afterwards.
Values& Values::operator=(const Values& other) {
  if (this == &other) return *this;
  std::vector<Entry> entries;
  entries.reserve(other.entries_.size());
  std::size_t total = 0;
  for (const auto& e : other.entries_) total += e.key.size() + e.value.size();
  entries_.clear();
  chunks_.clear();
  // One chunk of the exact total serves all the Own calls below: a=1 and bc=23 need 2 + 4 = 6
  // bytes. With a total of 0 no text needs storage.
  if (total > 0) {
    Chunk c;
    c.data = std::make_unique_for_overwrite<char[]>(total);
    c.size = total;
    chunks_.push_back(std::move(c));
  }
  for (const auto& e : other.entries_) entries.push_back({Own(e.key), Own(e.value)});
  entries_ = std::move(entries);
  return *this;
}

// Hands out n uninitialised bytes, or null for n = 0. Only the last chunk is tried, and its rest
// is given up when n doesn't fit: with 500 of 512 bytes used, a request for 20 opens a new chunk.
// Growth of chunks_ moves the Chunk records but not their heap arrays, so pointers given out
// earlier stay valid.
char* Values::Allocate(std::size_t n) {
  if (n == 0) return nullptr;
  if (chunks_.empty() || chunks_.back().size - chunks_.back().used < n) {
    Chunk c;
    c.size = std::max(n, kMinChunk);
    c.data = std::make_unique_for_overwrite<char[]>(c.size);
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  char* p = c.data.get() + c.used;
  c.used += n;
  return p;
}

std::string_view Values::Own(std::string_view text) {
  // Allocate gives null for zero bytes, and memcpy mustn't be passed a null pointer, so an empty
  // text ends here.
  if (text.empty()) return {};
  char* p = Allocate(text.size());
  std::memcpy(p, text.data(), text.size());
  return {p, text.size()};
}

void Values::Add(std::string_view key, std::string_view value) {
  const auto k = Own(key);
  entries_.push_back({k, Own(value)});
}

// Stores the views without copying, so their bytes must outlive the entry or come from this
// object's own Allocate.
void Values::AddView(std::string_view key, std::string_view value) {
  entries_.push_back({key, value});
}

// The earliest entry added wins. A key present with an empty value gives an empty view, which
// differs from nullopt.
std::optional<std::string_view> Values::Find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return e.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Values::All(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (e.key == key) out.push_back(e.value);
  }
  return out;
}

std::vector<Values::Entry> Values::FirstValues() const {
  std::vector<Entry> out(entries_.begin(), entries_.end());
  // The sort must be stable: unique keeps the first of each run of equal keys, which is then the
  // earliest added. b=1, a=2, b=3 gives a=2, b=1.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Entry& a, const Entry& b) { return a.key == b.key; }),
            out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// URL-encoded text

core::Error ParseQuery(std::string_view text, Values& out, const Limits& limits) {
  return internal::ParseQuery(text, out, limits).error;
}

// Adds the pieces between '&' to `out` in text order. A piece with a semicolon or a bad escape is
// skipped and parsing goes on, so `out` can hold fields even when an error is returned. Keys and
// values that need no decoding are views into `text`, which must outlive them.
internal::Parsed internal::ParseQuery(std::string_view text, Values& out, const Limits& limits) {
  core::Error first_error;
  std::size_t fields = 0;
  // Decoded texts are never longer than their encoded form, so one buffer of the size of
  // what is left of the text holds all of them.
  char* buf = nullptr;
  std::size_t used = 0;
  std::size_t pos = 0;
  if (!text.empty()) {
    // Counting stops at max_fields, so a long run of '&' can't cause a huge reservation.
    std::size_t pieces = 1;
    for (auto at = text.find('&'); at != std::string_view::npos && pieces < limits.max_fields;
         at = text.find('&', at + 1)) {
      ++pieces;
    }
    out.Reserve(std::min(pieces, limits.max_fields));
  }
  while (pos < text.size()) {
    // One pass over the piece: where it ends, where its '=' is, and what needs decoding.
    const std::size_t piece_start = pos;
    std::size_t eq = std::string_view::npos;
    bool semicolon = false, decode_key = false, decode_value = false;
    std::size_t end = pos;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (c == '&') break;
      if (c == '=') {
        // Only the first '=' separates: a=b=c is key a with value b=c.
        if (eq == std::string_view::npos) eq = end;
      } else if (c == ';') {
        semicolon = true;
      } else if (c == '%' || c == '+') {
        (eq == std::string_view::npos ? decode_key : decode_value) = true;
      }
    }
    pos = end + 1;
    if (semicolon) {
      first_error = core::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (end == piece_start) continue;
    // Only added fields count, not empty or skipped pieces. With a limit of 2, a=1&b=2&c=3 adds a
    // and b and stops at c; both stay in `out`, and this error is returned in place of any noted
    // before.
    if (fields == limits.max_fields) {
      return {core::Error::New("form: more than " + std::to_string(limits.max_fields) +
                               " fields in URL-encoded text"),
              true};
    }
    std::string_view key, value;
    // Without '=' the whole piece is the key and the value stays empty.
    if (eq == std::string_view::npos) {
      key = text.substr(piece_start, end - piece_start);
    } else {
      key = text.substr(piece_start, eq - piece_start);
      value = text.substr(eq + 1, end - eq - 1);
    }
    // Taken at the first piece that needs decoding, so a text without escapes costs no buffer.
    if ((decode_key || decode_value) && buf == nullptr) {
      buf = out.Allocate(text.size() - piece_start);
    }
    if (decode_key) {
      auto n = core::PercentDecodeInto(key, buf + used, true);
      if (!n) {
        if (!first_error) first_error = n.error();
        continue;
      }
      key = {buf + used, *n};
      // Advanced only after a successful decode, so the next one overwrites what a failed one
      // left.
      used += *n;
    }
    if (decode_value) {
      auto n = core::PercentDecodeInto(value, buf + used, true);
      if (!n) {
        if (!first_error) first_error = n.error();
        continue;
      }
      value = {buf + used, *n};
      used += *n;
    }
    out.AddView(key, value);
    ++fields;
  }
  return {first_error};
}

core::Result<std::string> QueryUnescape(std::string_view text) {
  // Sized for the longest possible result, then cut: a%20b has 5 bytes and decodes to 3.
  std::string out(text.size(), '\0');
  auto n = core::PercentDecodeInto(text, out.data(), true);
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

std::string JoinEscaped(const Values& form, std::string_view excluded) {
  const auto first = form.FirstValues();
  std::size_t size = 0;
  // The 2 is for '=' and '&'; the extra half reserved below leaves room for escapes, which turn
  // one byte into three.
  for (const auto& e : first) size += e.key.size() + e.value.size() + 2;
  std::string out;
  out.reserve(size + size / 2);
  for (const auto& e : first) {
    if (e.key == excluded) continue;
    // An entry writes at least its '=', so `out` is empty only while none has been written, even
    // if the first key was the excluded one.
    if (!out.empty()) out += '&';
    out += e.key;
    out += '=';
    AppendQueryEscape(out, e.value);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Body kinds

BodyKind BodyKindOf(std::string_view content_type) {
  const std::string_view media = core::TrimAscii(content_type.substr(0, content_type.find(';')));
  if (core::EqualFoldAscii(media, "application/json")) return BodyKind::kJson;
  if (core::EqualFoldAscii(media, "multipart/form-data")) return BodyKind::kMultipart;
  // An empty or unknown type is read as URL-encoded too.
  return BodyKind::kUrlEncoded;
}

core::Error ParseBodyForm(std::string_view content_type, std::string_view body, Values& out,
                          const Limits& limits) {
  return internal::ParseBodyForm(content_type, body, out, limits).error;
}

internal::Parsed internal::ParseBodyForm(std::string_view content_type, std::string_view body,
                                         Values& out, const Limits& limits) {
  switch (BodyKindOf(content_type)) {
    case BodyKind::kJson:
      // JSON has no form fields: `out` is left as it was and no error is reported.
      return {};
    case BodyKind::kMultipart:
      return internal::ParseMultipart(content_type, body, out, limits);
    case BodyKind::kUrlEncoded:
      break;
  }
  return internal::ParseQuery(body, out, limits);
}

// ---------------------------------------------------------------------------------------------
// RequestForm

RequestForm::RequestForm(std::string_view content_type, std::string_view body,
                         std::string_view query, const Limits& limits)
    : content_type_(content_type),
      body_(body),
      query_(query),
      limits_(limits),
      kind_(BodyKindOf(content_type)) {}

const Values& RequestForm::BodyForm() {
  if (!body_parsed_) {
    // Set whatever the outcome, so a failed parse isn't repeated and doesn't add its fields twice.
    body_parsed_ = true;
    auto parsed = internal::ParseBodyForm(content_type_, body_, body_form_, limits_);
    body_error_ = std::move(parsed.error);
    if (parsed.over_limit) limit_error_ = body_error_;
  }
  return body_form_;
}

const core::Error& RequestForm::BodyFormError() {
  // The error is only known once the body has been parsed, so that comes first.
  BodyForm();
  return body_error_;
}

const Values& RequestForm::QueryForm() {
  if (!query_parsed_) {
    query_parsed_ = true;
    auto parsed = internal::ParseQuery(query_, query_form_, limits_);
    query_error_ = std::move(parsed.error);
    // The body's limit error overwrites the query's, but the query's yields to one already there;
    // the body's thus wins in either order of calls.
    if (parsed.over_limit && !limit_error_) limit_error_ = query_error_;
  }
  return query_form_;
}

const core::Error& RequestForm::QueryFormError() {
  QueryForm();
  return query_error_;
}

// ---------------------------------------------------------------------------------------------
// Quoting for error texts

namespace internal {

std::string Quote(std::string_view text, std::size_t max) {
  const bool cut = text.size() > max;
  // The cut counts bytes and may split a character; its remaining bytes then fail the length test
  // below and are written as \xNN.
  if (cut) text = text.substr(0, max);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Keep a whole, valid multi-byte sequence; escape a stray byte.
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      // Continuation bytes without a lead, 0xC0 and 0xC1 have length 0 and fail here. The bounds
      // test must precede the loop, which reads up to text[i + len - 1].
      bool valid = len > 0 && c <= 0xF4 && i + len <= text.size();
      for (std::size_t k = 1; valid && k < len; ++k) {
        valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (valid) {
        out.append(text.substr(i, len));
        i += len - 1;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += core::kHexLower[c >> 4];
      out += core::kHexLower[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  // The dots follow the closing quote, which tells them from dots in the text: with a max of 3,
  // abcd becomes "abc"...
  if (cut) out += "...";
  return out;
}

}  // namespace internal

}  // namespace form
