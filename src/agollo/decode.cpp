/*
 * Turns YAML text, JSON text or a set of namespaces into a Value tree, then converts single nodes
 * of that tree into C++ values. The YAML and JSON parsers push events into a small handler each,
 * and both handlers drive the same Builder, so nesting and size limits apply alike to the two
 * formats. Scalars are stored as written and get a type only when a Decode function asks for one
 * through the Resolve helpers. Decode functions report a bad value by adding a message to the
 * shared Ctx and returning false, so decoding can go on, and Finish joins the messages into one
 * error at the end.
 */
#include "agollo/decode.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "core/text.h"

namespace agollo {

// Searches from the back, so when a key occurs twice the later entry wins. An entry whose value is
// null is still found; a null pointer means that no scalar key matched. The pointer refers into
// this Value and is valid only while `entries` is unchanged.
const Value* Value::Find(std::string_view key) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->first.IsScalar() && it->first.text == key) return &it->second;
  }
  return nullptr;
}

namespace {

// Builds a Value tree from parser events. Everything placed stays placed, so a parse that
// stops at an error leaves the part read before it.
class Builder {
 public:
  // Places `v` in the open container (or as the root) and returns where it went.
  Value* Place(Value v) {
    // Counts every placed value, keys and containers included, before storing it, so the value
    // that would pass the limit is never added.
    if (++nodes_ > kMaxNodes) throw Limit("document expands to too many values");
    if (stack_.empty()) {
      root_ = std::move(v);
      rooted_ = true;
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.v->kind == Value::Kind::kList) {
      f.v->items.push_back(std::move(v));
      return &f.v->items.back();
    }
    // Maps receive keys and values through the same call and in turn. A key is stored at once with
    // a null value, so input that stops between the two leaves the key with null.
    if (!f.have_key) {
      f.v->entries.push_back(Value::Entry{std::move(v), Value::Null()});
      f.have_key = true;
      return &f.v->entries.back().first;
    }
    f.have_key = false;
    f.v->entries.back().second = std::move(v);
    return &f.v->entries.back().second;
  }

  // Places the container first and then fills it where it lies, which is why a container that is
  // never closed still shows up in the result. With kMaxDepth at 256, the 257th nested container
  // throws.
  void Open(Value container, std::size_t anchor = 0) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) throw Limit("document nested too deeply");
    Value* at = Place(std::move(container));
    stack_.push_back(Frame{at, false, anchor});
  }

  // An anchored container is copied only now, when it is complete. An alias to it from within
  // itself therefore finds no anchor and becomes null, which keeps the tree free of cycles.
  void Close() {
    if (stack_.empty()) return;
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.anchor != 0) anchors_[f.anchor] = *f.v;
  }

  // Anchor 0 means that the node has none. The copy is taken right after Place returns, before a
  // later Place into the same container could move the value.
  void Anchor(std::size_t anchor, Value* at) {
    if (anchor != 0) anchors_[anchor] = *at;
  }

  void Alias(std::size_t anchor) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      Place(Value::Null());
      return;
    }
    // The size of the copy is charged before the copy is made, so a short document whose aliases
    // multiply stops at the limit instead of filling memory first.
    nodes_ += Count(it->second);
    Place(it->second);
  }

  bool Rooted() const { return rooted_; }
  Value Take() { return std::move(root_); }

  struct Limit : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

 private:
  struct Frame {
    // Points into root_ or into the vector of the parent container. It stays valid because nothing
    // is added to a parent while its child is open; appending to an outer container out of turn
    // would leave it dangling.
    Value* v;
    // True while the last entry of the map still waits for its value; not used for lists.
    bool have_key;
    std::size_t anchor;
  };

  // Counts a value with all its descendants: a list of three scalars gives 4. The limit is tested
  // at each level against what is already used, so the walk ends early once a finished subtree is
  // too big.
  std::size_t Count(const Value& v) const {
    std::size_t n = 1;
    for (const auto& i : v.items) n += Count(i);
    for (const auto& [k, i] : v.entries) n += Count(k) + Count(i);
    if (nodes_ + n > kMaxNodes) throw Limit("document expands to too many values");
    return n;
  }

  Value root_;
  bool rooted_ = false;
  std::vector<Frame> stack_;
  std::unordered_map<std::size_t, Value> anchors_;
  std::size_t nodes_ = 0;
};

class YamlHandler final : public YAML::EventHandler {
 public:
  explicit YamlHandler(Builder& b) : b_(b) {}
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    b_.Anchor(anchor, b_.Place(Value::Null()));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override { b_.Alias(anchor); }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // "?" marks a plain scalar, typed on use; a quoted one ("!") or one tagged as a string
    // is text.
    const bool plain = tag == "?" || tag == "tag:yaml.org,2002:int" ||
                       tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:float";
    b_.Anchor(anchor, b_.Place(plain ? Value::Scalar(value) : Value::Text(value)));
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    b_.Open(Value::List(), anchor);
  }
  void OnSequenceEnd() override { b_.Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    b_.Open(Value::Map(), anchor);
  }
  void OnMapEnd() override { b_.Close(); }

 private:
  Builder& b_;
};

class JsonHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit JsonHandler(Builder& b) : b_(b) {}
  bool null() override { return Put(Value::Null()); }
  bool boolean(bool v) override { return Put(Value::Scalar(v ? "true" : "false")); }
  // Numbers go back to text so that they take the same path as plain YAML scalars when they are
  // decoded.
  bool number_integer(number_integer_t v) override { return Put(Value::Scalar(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    return Put(Value::Scalar(std::to_string(v)));
  }
  // Keeps the source text rather than the parsed double, so no digits are lost. Integers too large
  // for 64 bits also arrive here and can later be reported as out of range with their own digits.
  bool number_float(number_float_t, const string_t& s) override { return Put(Value::Scalar(s)); }
  bool string(string_t& v) override { return Put(Value::Text(v)); }
  bool binary(binary_t&) override { return Put(Value::Null()); }
  bool start_object(std::size_t) override { return Open(Value::Map()); }
  // A key is placed like any other value; Builder knows from the open map's state that it is a
  // key.
  bool key(string_t& v) override { return Put(Value::Text(v)); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::List()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
  std::string error;

 private:
  bool Put(Value v) {
    return Guard([&] { b_.Place(std::move(v)); });
  }
  bool Open(Value v) {
    return Guard([&] { b_.Open(std::move(v)); });
  }
  bool Close() {
    b_.Close();
    return true;
  }
  // Turns a Limit exception into the false return that tells the JSON parser to stop, and keeps
  // the message for ParseJson.
  template <class F>
  bool Guard(F&& f) {
    try {
      f();
      return true;
    } catch (const Builder::Limit& e) {
      error = e.what();
      return false;
    }
  }
  Builder& b_;
};

// The figure in the message is written out and has to follow kMaxDocumentBytes.
core::Error TooLarge() { return core::Error::New("document larger than 16 MiB"); }

}  // namespace

Parsed ParseYaml(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) return {Value{}, TooLarge()};
  Builder b;
  YamlHandler h(b);
  std::istringstream in{std::string(text)};
  core::Error err;
  try {
    YAML::Parser parser(in);
    // Reads one document only. Text without a document calls no handler, so the result is a null
    // value and no error.
    parser.HandleNextDocument(h);
  } catch (const YAML::Exception& e) {
    // Marks count from zero, hence the + 1 for both line and column.
    err = core::Error::New(
        "yaml: " + e.msg +
        text::Sprintf(" at line %d column %d", e.mark.line + 1, e.mark.column + 1));
  } catch (const Builder::Limit& e) {
    err = core::Error::New(std::string("yaml: ") + e.what());
  }
  // Taken on the error paths too, so the caller gets the partial tree along with the error.
  return {b.Take(), err};
}

Parsed ParseJson(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) return {Value{}, TooLarge()};
  Builder b;
  JsonHandler h(b);
  // Returns false for a syntax error as well as when a handler method returned false at a limit;
  // h.error holds the reason in both cases.
  const bool ok = nlohmann::json::sax_parse(text, &h);
  core::Error err;
  if (!ok) err = core::Error::New("json: " + (h.error.empty() ? "parse error" : h.error));
  return {b.Take(), err};
}

namespace detail {

namespace {

// YAML 1.1 booleans, as YAML documents of this service are written.
std::optional<bool> ResolveBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y",  "Y",  "yes",  "Yes",  "YES", "on",
                                               "On", "ON", "true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"n",   "N",   "no",    "No",    "NO",   "off",
                                                "Off", "OFF", "false", "False", "FALSE"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// An integer written as YAML writes one: sign, underscores, 0x / 0o / 0b / leading-0 octal.
// Returns the magnitude and whether it is negative; nullopt when not an integer or too large.
struct Magnitude {
  // Kept apart from the sign so that the full ranges of both int64_t and uint64_t fit.
  uint64_t value;
  bool negative;
};
// Drops underscores, then takes the sign, then the base prefix: "1_000" gives 1000, "-0x10" gives
// -16 and "010" gives 8. The prefix tests need a digit after the prefix, and a lone "0" stays
// decimal.
std::optional<Magnitude> ResolveInt(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  std::string_view d = digits;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) {
    base = 8;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) {
    base = 2;
    d.remove_prefix(2);
  } else if (d.size() > 1 && d[0] == '0') {
    base = 8;
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
  // The whole text must be used up, so "12ab" is no integer. A second sign is refused as well,
  // because from_chars takes no minus for an unsigned type.
  if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  return Magnitude{v, negative};
}

std::optional<double> ResolveFloat(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars accepts "inf" and "nan", so the finite test is what keeps them out.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string Describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kList:
      return "a list";
    case Value::Kind::kMap:
      return "a map";
    case Value::Kind::kText:
    case Value::Kind::kScalar:
      break;
  }
  std::string out;
  if (v.kind == Value::Kind::kScalar && (ResolveInt(v.text) || ResolveFloat(v.text))) {
    out = "the number ";
  } else if (v.kind == Value::Kind::kScalar && ResolveBool(v.text)) {
    out = "the boolean ";
  } else {
    out = "text ";
  }
  // Long values are cut to 64 bytes to keep error messages short.
  text::AppendQuoted(out, v.text.size() > 64 ? v.text.substr(0, 64) + "..." : v.text);
  return out;
}

// The integer a scalar stands for, checked against [min, max] by the caller.
struct Int {
  // At most one of `ok` and `overflow` is set. With neither, the value is no integer at all, and
  // callers report a wrong kind instead of a range error.
  bool ok = false;
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;
};
Int ResolveInteger(const Value& v, bool text_ok) {
  Int r;
  // Quoted text counts as a number only when the caller allows it, as DecodeAny does for map keys:
  // JSON keys are always text, yet may fill a map with integer keys.
  if (v.kind == Value::Kind::kText && !text_ok) return r;
  if (!v.IsScalar()) return r;
  if (auto m = ResolveInt(v.text)) {
    r.ok = true;
    r.negative = m->negative;
    r.magnitude = m->value;
    return r;
  }
  // Reached when the text is not a plain integer or exceeds 64 bits. "1e3" passes as 1000, while
  // "1.5" has a fraction and is refused.
  if (auto f = ResolveFloat(v.text)) {
    if (std::trunc(*f) != *f) return r;
    // The bound is 2^64. Converting a double of that size or more to uint64_t is undefined, so
    // this test must come before the cast.
    if (std::fabs(*f) >= 18446744073709551616.0) {
      r.overflow = true;
      return r;
    }
    r.ok = true;
    r.negative = *f < 0;
    r.magnitude = static_cast<uint64_t>(std::fabs(*f));
    return r;
  }
  return r;
}

}  // namespace

std::string Join(std::string_view path, std::string_view key) {
  // Fields at the root get no leading dot: "" and "port" give "port", while "db" and "port" give
  // "db.port".
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

void Fail(Ctx& ctx, std::string_view path, std::string_view expected, const Value& got) {
  ctx.errors.push_back(text::Sprintf("'%s' expects %s, got %s", path, expected, Describe(got)));
}

bool DecodeBool(const Value& v, bool& out, Ctx& ctx, std::string_view path) {
  if (v.kind == Value::Kind::kScalar) {
    if (auto b = ResolveBool(v.text)) {
      out = *b;
      return true;
    }
  }
  Fail(ctx, path, "a boolean", v);
  return false;
}

bool DecodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max, Ctx& ctx,
                  std::string_view path, bool text_ok) {
  const Int r = ResolveInteger(v, text_ok);
  if (r.ok) {
    // The largest magnitude allowed on the side of the sign. For min = -128 it is -(-127) + 1 =
    // 128. Adding 1 before negating avoids the overflow that negating INT64_MIN would cause.
    const uint64_t limit =
        r.negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
    if (r.magnitude <= limit) {
      // The subtraction is done unsigned, where wrapping is defined, so a magnitude of 2^63
      // becomes INT64_MIN.
      out = r.negative ? static_cast<int64_t>(0 - r.magnitude) : static_cast<int64_t>(r.magnitude);
      return true;
    }
  }
  if (r.ok || r.overflow) {
    ctx.errors.push_back(
        text::Sprintf("'%s' value %s out of range [%d, %d]", path, v.text, min, max));
    return false;
  }
  Fail(ctx, path, "an integer", v);
  return false;
}

bool DecodeUnsigned(const Value& v, uint64_t& out, uint64_t max, Ctx& ctx, std::string_view path,
                    bool text_ok) {
  const Int r = ResolveInteger(v, text_ok);
  // "-0" is accepted as 0; any other negative integer falls through to the range error.
  if (r.ok && (!r.negative || r.magnitude == 0) && r.magnitude <= max) {
    out = r.magnitude;
    return true;
  }
  if (r.ok || r.overflow) {
    ctx.errors.push_back(text::Sprintf("'%s' value %s out of range [0, %d]", path, v.text, max));
    return false;
  }
  Fail(ctx, path, "an unsigned integer", v);
  return false;
}

bool DecodeDouble(const Value& v, double& out, Ctx& ctx, std::string_view path) {
  if (v.kind == Value::Kind::kScalar) {
    if (auto f = ResolveFloat(v.text)) {
      out = *f;
      return true;
    }
  }
  Fail(ctx, path, "a number", v);
  return false;
}

bool DecodeString(const Value& v, std::string& out, Ctx& ctx, std::string_view path) {
  if (!v.IsScalar()) {
    Fail(ctx, path, "text", v);
    return false;
  }
  // Takes the text without resolving it, so a plain 010 or yes reaches a string field exactly as
  // written.
  out = v.text;
  return true;
}

// The exact match is tried over the whole map first, so an entry "port" beats an earlier "Port".
// In the second pass the first entry in document order wins. The result points into `map`.
const Value* Match(const Value& map, std::string_view want) {
  if (const Value* v = map.Find(want)) return v;
  auto fold_equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      unsigned char x = a[i], y = b[i];
      // Folds ASCII letters only, independent of locale; other bytes must be equal.
      if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
      if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
      if (x != y) return false;
    }
    return true;
  };
  for (const auto& [k, v] : map.entries) {
    if (k.IsScalar() && fold_equal(k.text, want)) return &v;
  }
  return nullptr;
}

core::Error Finish(Ctx& ctx) {
  if (ctx.errors.empty()) return {};
  // Two failures give "2 errors decoding: " followed by both messages with "; " between them, in
  // the order they were found.
  std::string text = ctx.errors.size() == 1
                         ? std::string("decoding failed: ")
                         : text::Sprintf("%d errors decoding: ", ctx.errors.size());
  for (std::size_t i = 0; i < ctx.errors.size(); ++i) {
    if (i > 0) text += "; ";
    text += ctx.errors[i];
  }
  return core::Error::New(std::move(text));
}

}  // namespace detail
std::optional<Value> NamespaceDocument(const NamespaceMap& namespaces, bool one_namespace_mode) {
  auto contains = [](std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
  };
  Value all = Value::Map();
  for (const auto& [ns, kv] : namespaces) {
    // The name only has to contain the suffix, and ".yaml" is tested first, so "a.json.yaml" is
    // read as YAML.
    if (contains(ns, ".yaml") || contains(ns, ".json")) {
      auto it = kv.find("content");
      if (it == kv.end() || it->second.empty()) continue;
      // A syntax error leaves the part read before it.
      Parsed p = contains(ns, ".yaml") ? ParseYaml(it->second) : ParseJson(it->second);
      all.Add(Value::Text(ns), std::move(p.value));
    } else {
      Value map = Value::Map();
      // Values are added as text, so integer and bool fields refuse them even when they look like
      // numbers.
      for (const auto& [k, v] : kv) map.Add(Value::Text(k), Value::Text(v));
      all.Add(Value::Text(ns), std::move(map));
    }
  }
  if (one_namespace_mode && all.entries.size() == 1) {
    // The single entry may stem from a later namespace, when earlier ones were skipped. With an
    // empty "a.yaml" and a filled "b", the lookup of "a.yaml" fails and the result is nullopt, not
    // the content of "b".
    const Value* v = namespaces.empty() ? nullptr : all.Find(namespaces.begin()->first);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  return all;
}

}  // namespace agollo
