// multipart/form-data bodies, read as Go's mime/multipart reads them: the preamble is
// skipped, lines may end in CRLF or (when the first boundary line does) in LF alone, blanks and
// tabs may follow a boundary, and a part's header block is a MIME header. Parts are views into
// the body; only quoted-printable parts are decoded into the Values' own storage.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "form/form.h"
#include "form/parse.h"

namespace form {

namespace {

// Characters by class: token characters, and the "tspecials" of MIME parameters.
struct CharClasses {
  std::array<bool, 256> token{}, tspecial{};
};
constexpr CharClasses kClasses = [] {
  CharClasses t;
  for (char c : std::string_view("()<>@,;:\\\"/[]?="))
    t.tspecial[static_cast<unsigned char>(c)] = true;
  for (int c = 0x21; c < 0x7f; ++c) t.token[c] = !t.tspecial[c];
  return t;
}();

bool IsTSpecial(char c) { return kClasses.tspecial[static_cast<unsigned char>(c)]; }
bool IsTokenChar(char c) { return kClasses.token[static_cast<unsigned char>(c)]; }

constexpr std::string_view kSpaces = " \t\r\n";
std::string_view TrimLeftSpace(std::string_view s) {
  return s.substr(std::min(s.find_first_not_of(kSpaces), s.size()));
}
std::string_view TrimSpace(std::string_view s) { return core::TrimAscii(s, kSpaces); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = core::AsciiLower(c);
  return out;
}

using core::EqualFoldAscii;
using core::HexValue;

std::string_view ConsumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  const auto token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string; false when neither is there.
bool ConsumeValue(std::string_view& v, std::string& value) {
  value.clear();
  if (v.empty()) return false;
  if (v.front() != '"') {
    value = ConsumeToken(v);
    return !value.empty();
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    // A backslash escapes only a special character; before anything else it is kept, as
    // some browsers send file paths with unescaped backslashes.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      value += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value += c;
  }
  return false;  // no closing quote
}

// "%XX" decoding of an extended parameter value (no '+' rule).
bool PercentUnescape(std::string_view s, std::string& out) {
  core::Result<std::string> decoded = core::PercentDecode(s, false);
  if (decoded) out = std::move(*decoded);
  return decoded.has_value();
}

// An extended value: charset'language'percent-encoded text, UTF-8 or US-ASCII only.
bool Decode2231(std::string_view v, std::string& out) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  const std::string charset = Lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return PercentUnescape(v.substr(q2 + 1), out);
}

// Parameters by lowercase name; a flat list, as there are only a few.
class Params {
 public:
  const std::string* Find(std::string_view name) const {
    for (const auto& [k, v] : items_) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  void Set(std::string_view name, std::string_view value) {
    for (auto& [k, v] : items_) {
      if (k == name) {
        v = value;
        return;
      }
    }
    items_.emplace_back(name, value);
  }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct MediaType {
  std::string type;  // lowercase
  Params params;
  bool params_ok = true;
};

// Go's mime.ParseMediaType: false when the type itself is malformed; params_ok false (and no
// parameters) when a parameter is.
bool ParseMediaType(std::string_view v, MediaType& mt) {
  const auto semi = v.find(';');
  mt.type = Lower(TrimSpace(v.substr(0, semi)));
  {
    std::string_view t = mt.type;
    if (ConsumeToken(t).empty()) return false;
    if (!t.empty()) {
      if (t.front() != '/') return false;
      t.remove_prefix(1);
      if (ConsumeToken(t).empty() || !t.empty()) return false;
    }
  }
  v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
  std::map<std::string, std::map<std::string, std::string>> continuation;
  auto fail = [&] {
    mt.params.Clear();
    mt.params_ok = false;
    return true;
  };
  std::string value;
  while (true) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    std::string_view rest = v;
    // ; name = value
    if (rest.front() != ';') return fail();
    rest = TrimLeftSpace(rest.substr(1));
    const std::string name = Lower(ConsumeToken(rest));
    if (name.empty()) {
      if (TrimSpace(v) == ";") break;  // a trailing semicolon
      return fail();
    }
    rest = TrimLeftSpace(rest);
    if (rest.empty() || rest.front() != '=') return fail();
    rest = TrimLeftSpace(rest.substr(1));
    if (!ConsumeValue(rest, value)) return fail();
    v = rest;
    // A repeated parameter is malformed unless it repeats the same value.
    if (const auto star = name.find('*'); star != std::string::npos) {
      auto& pieces = continuation[name.substr(0, star)];
      if (auto it = pieces.find(name); it != pieces.end() && it->second != value) return fail();
      pieces[name] = value;
    } else {
      if (const auto* old = mt.params.Find(name); old != nullptr && *old != value) return fail();
      mt.params.Set(name, value);
    }
  }
  // Extended (name*) and continued (name*0, name*1*, ...) parameters.
  for (auto& [base, pieces] : continuation) {
    if (auto it = pieces.find(base + "*"); it != pieces.end()) {
      if (Decode2231(it->second, value)) mt.params.Set(base, value);
      continue;
    }
    std::string joined;
    bool valid = false;
    for (int n = 0;; ++n) {
      const std::string simple = base + "*" + std::to_string(n);
      if (auto s = pieces.find(simple); s != pieces.end()) {
        valid = true;
        joined += s->second;
        continue;
      }
      auto e = pieces.find(simple + "*");
      if (e == pieces.end()) break;
      valid = true;
      if (n == 0 ? Decode2231(e->second, value) : PercentUnescape(e->second, value)) {
        joined += value;
      }
    }
    if (valid) mt.params.Set(base, joined);
  }
  return true;
}

std::string_view SkipLwsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool ValidHeaderValueByte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x80 || (c >= 0x20 && c != 0x7f) || c == '\t';
}

// A header value: a view into the body, or the joined text of a folded header.
struct HeaderValue {
  std::string_view text;
  std::string folded;

  void Set(std::string_view v) {
    text = v;
    folded.clear();
  }
  void Fold(std::string_view more) {
    if (folded.empty()) folded = text;
    folded += ' ';
    folded += more;
    text = folded;
  }
};

// The headers of one part that matter here (the first of each).
struct PartHeader {
  HeaderValue disposition;
  HeaderValue transfer_encoding;
};

class Reader {
 public:
  Reader(std::string_view body, std::string_view boundary, Values& out, const Limits& limits)
      : body_(body), out_(out), limits_(limits) {
    dash_ = "--";
    dash_ += boundary;
  }

  bool OverLimit() const { return over_limit_; }

  core::Error Read() {
    if (auto err = SkipPreamble(); err || done_) return err;
    while (true) {
      if (++parts_ > limits_.max_parts) {
        over_limit_ = true;
        return core::Error::New("form: multipart body has more than " +
                                std::to_string(limits_.max_parts) + " parts");
      }
      PartHeader header;
      if (auto err = ReadHeader(header)) return err;
      std::string_view data;
      if (auto err = ReadData(data)) return err;
      if (auto err = AddPart(header, data)) return err;
      if (auto err = NextBoundary(); err || done_) return err;
    }
  }

 private:
  // The next line, its end of line included; false at the end of the body.
  bool Line(std::string_view& line, bool& at_eof) {
    if (pos_ >= body_.size()) {
      line = {};
      at_eof = true;
      return false;
    }
    const auto nl = body_.find('\n', pos_);
    at_eof = nl == std::string_view::npos;
    const std::size_t end = at_eof ? body_.size() : nl + 1;
    line = body_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

  bool IsDelimiter(std::string_view line) {
    if (!line.starts_with(dash_)) return false;
    const auto rest = SkipLwsp(line.substr(dash_.size()));
    if (parts_ == 0 && rest == "\n") nl_ = "\n";  // lines end in LF alone
    return rest == nl_;
  }

  bool IsFinal(std::string_view line) const {
    if (!line.starts_with(dash_) || !line.substr(dash_.size()).starts_with("--")) return false;
    const auto rest = SkipLwsp(line.substr(dash_.size() + 2));
    return rest.empty() || rest == nl_;
  }

  core::Error SkipPreamble() {
    std::string_view line;
    bool eof = false;
    while (Line(line, eof)) {
      if (IsDelimiter(line)) return {};
      if (IsFinal(line)) {
        done_ = true;
        return {};
      }
    }
    return core::Error::New("form: multipart body has no boundary line");
  }

  core::Error ReadHeader(PartHeader& header) {
    const std::size_t start = pos_;
    std::size_t lines = 0;
    bool have_disposition = false, have_encoding = false;
    HeaderValue* current = nullptr;  // the value that a folded line continues
    if (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) {
      return core::Error::New("form: malformed MIME header initial line in multipart part");
    }
    std::string_view line;
    bool eof = false;
    while (true) {
      if (!Line(line, eof) || eof)
        return core::Error::New("form: multipart part header ends early");
      if (pos_ - start > limits_.max_part_header_bytes) {
        return core::Error::New("form: multipart part header too large");
      }
      std::string_view content = line.substr(0, line.size() - 1);
      if (content.ends_with('\r')) content.remove_suffix(1);
      if (content.empty()) return {};  // the blank line that ends the header
      for (char c : content) {
        if (!ValidHeaderValueByte(c)) return MalformedHeader();
      }
      if (content.front() == ' ' || content.front() == '\t') {
        if (current != nullptr) current->Fold(TrimSpace(content));
        continue;
      }
      if (++lines > limits_.max_part_headers) {
        return core::Error::New("form: multipart part has too many header lines");
      }
      const auto colon = content.find(':');
      if (colon == std::string_view::npos || colon == 0) return MalformedHeader();
      const auto key = content.substr(0, colon);
      for (char c : key) {
        if (!IsTokenChar(c)) return MalformedHeader();
      }
      const auto value = TrimSpace(content.substr(colon + 1));
      current = nullptr;
      if (!have_disposition && EqualFoldAscii(key, "Content-Disposition")) {
        have_disposition = true;
        current = &header.disposition;
      } else if (!have_encoding && EqualFoldAscii(key, "Content-Transfer-Encoding")) {
        have_encoding = true;
        current = &header.transfer_encoding;
      }
      if (current != nullptr) current->Set(value);
    }
  }

  static core::Error MalformedHeader() {
    return core::Error::New("form: malformed MIME header line in multipart part");
  }

  // The part's data runs to the next line break followed by the boundary (or to the boundary
  // itself right at its start), where the boundary is followed by a blank, a tab, a line end,
  // "--" or the end of the body.
  core::Error ReadData(std::string_view& data) {
    const std::size_t start = pos_;
    if (BoundaryAt(start)) {
      data = {};
      return {};
    }
    // The line end only changes while the preamble is read, so this is built once.
    if (nl_dash_.empty()) nl_dash_ = nl_ + dash_;
    const std::string& nl_dash = nl_dash_;
    std::size_t from = start;
    while (true) {
      const auto at = body_.find(nl_dash, from);
      if (at == std::string_view::npos) {
        return core::Error::New("form: multipart part has no closing boundary");
      }
      if (BoundaryAt(at + nl_.size())) {
        data = body_.substr(start, at - start);
        pos_ = at + nl_.size();
        return {};
      }
      from = at + 1;
    }
  }

  bool BoundaryAt(std::size_t at) const {
    if (body_.substr(at, dash_.size()) != dash_) return false;
    const std::size_t after = at + dash_.size();
    if (after == body_.size()) return true;
    const char c = body_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && after + 1 < body_.size() && body_[after + 1] == '-';
  }

  core::Error NextBoundary() {
    std::string_view line;
    bool eof = false;
    if (Line(line, eof)) {
      if (IsFinal(line)) {
        done_ = true;
        return {};
      }
      if (!eof && IsDelimiter(line)) return {};
    }
    return core::Error::New("form: multipart boundary is malformed");
  }

  core::Error AddPart(const PartHeader& header, std::string_view data) {
    MediaType disposition;
    if (!ParseMediaType(header.disposition.text, disposition) || disposition.type != "form-data") {
      return {};
    }
    const std::string* name = disposition.params.Find("name");
    if (name == nullptr || name->empty()) return {};
    // A part with a file name is a file, not a form field.
    if (const std::string* file = disposition.params.Find("filename");
        file != nullptr && !file->empty()) {
      return {};
    }
    const std::string_view key = Own(*name);
    if (EqualFoldAscii(header.transfer_encoding.text, "quoted-printable")) {
      char* buf = out_.Allocate(data.size());
      std::size_t n = 0;
      if (auto err = DecodeQuotedPrintable(data, buf, n)) return err;
      out_.AddView(key, {buf, n});
    } else {
      out_.AddView(key, data);
    }
    return {};
  }

  std::string_view Own(std::string_view s) {
    char* p = out_.Allocate(s.size());
    if (p != nullptr) std::copy(s.begin(), s.end(), p);
    return {p, s.size()};
  }

  // Quoted-printable: "=XX" is a byte, "=" at a line's end joins it with the next, blanks at
  // a line's end are dropped.
  static core::Error DecodeQuotedPrintable(std::string_view s, char* out, std::size_t& n) {
    n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      auto eol = s.find('\n', i);
      const bool last = eol == std::string_view::npos;
      if (last) eol = s.size();
      std::string_view line = s.substr(i, eol - i);
      i = last ? s.size() : eol + 1;
      const bool had_crlf = !last && line.ends_with('\r');
      if (had_crlf) line.remove_suffix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      bool soft = false;
      for (std::size_t k = 0; k < line.size(); ++k) {
        const auto c = static_cast<unsigned char>(line[k]);
        if (c != '=') {
          if ((c < ' ' && c != '\t' && c != '\r') || c == 0x7f) {
            return core::Error::New("form: multipart part has a bad quoted-printable byte");
          }
          out[n++] = line[k];
          continue;
        }
        if (k + 1 == line.size()) {
          soft = true;
          break;
        }
        const int hi = k + 2 < line.size() ? HexValue(line[k + 1]) : -1;
        const int lo = k + 2 < line.size() ? HexValue(line[k + 2]) : -1;
        if (hi < 0 || lo < 0) {
          return core::Error::New("form: multipart part has a bad quoted-printable escape");
        }
        out[n++] = static_cast<char>(hi << 4 | lo);
        k += 2;
      }
      if (!last && !soft) {
        if (had_crlf) out[n++] = '\r';
        out[n++] = '\n';
      }
    }
    return {};
  }

  std::string_view body_;
  Values& out_;
  const Limits& limits_;
  std::string dash_;
  std::string nl_ = "\r\n";
  std::string nl_dash_;
  std::size_t pos_ = 0;
  std::size_t parts_ = 0;
  bool done_ = false;
  bool over_limit_ = false;  // stopped at the part limit
};

}  // namespace

core::Error ParseMultipart(std::string_view content_type, std::string_view body, Values& out,
                           const Limits& limits) {
  return internal::ParseMultipart(content_type, body, out, limits).error;
}

internal::Parsed internal::ParseMultipart(std::string_view content_type, std::string_view body,
                                          Values& out, const Limits& limits) {
  MediaType mt;
  if (!ParseMediaType(content_type, mt) || !mt.params_ok || mt.type != "multipart/form-data") {
    return {core::Error::New("form: request Content-Type isn't multipart/form-data")};
  }
  const std::string* boundary = mt.params.Find("boundary");
  if (boundary == nullptr || boundary->empty()) {
    return {core::Error::New("form: no multipart boundary param in Content-Type")};
  }
  Reader reader(body, *boundary, out, limits);
  core::Error err = reader.Read();
  return {std::move(err), reader.OverLimit()};
}

}  // namespace form
