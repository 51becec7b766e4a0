// Hprose 2.0 serialization and RPC framing: a value model, a writer, a reader, and the pure
// functions that encode a call and decode a reply. No sockets: the full-duplex transport lives
// elsewhere and hands this component whole bodies (after the 8-byte packet header).
//
// Value model. `Value` is a regular value type (copyable, comparable) holding one of: null,
// empty, bool, int64, big integer (decimal text beyond int64), double (NaN and infinities
// included), UTF-8 string, bytes, GUID, date/time, list, map and object. A map (`m`) and an
// object (`c`/`o`) stay distinguishable: a map has keys of any kind, in wire order; an object has
// a class name and named fields in class order.
//
// Writer. Always writes in full ("simple" mode, no `r` references): integers 0..9 as one digit,
// other int32 values as `i…;`, other integers as `l…;`; doubles in shortest round-trip form;
// the empty string as `e`, one UTF-16 unit as `u`, other strings as `s<utf16-len>"…"`; empty
// lists and maps as `a{}`/`m{}`; a class definition in front of the first object of each class.
// Invalid UTF-8 (including encoded surrogates) and out-of-range dates are refused.
//
// Reader. Reads every tag of the format, resolves `r` references (a reference to a container
// that is still open, i.e. a cycle, or to an index not yet assigned, is an error), reads class
// definitions, and counts string lengths in UTF-16 units. It takes the lenient forms peers write
// (`a0{}` or `a{}`, a class without a field count, `d.5;`, `d1e+21;`, `i` up to int64, several
// signs) and refuses what the grammar forbids (leading zeros, a string length that splits a
// surrogate pair, malformed UTF-8, a missing closing quote, out-of-range dates). Malformed or
// truncated input gives a core::Error whose text starts with "hprose: " and names the offset; it
// never crashes. A length or count larger than the remaining input is refused before anything is
// allocated; nesting depth and the total size of the decoded value (references copy values) are
// bounded by ReaderOptions.
//
// RPC framing. A request body is one or more `C name [args [t]]` then `z`; a reply body is
// `R value [A args]` or `E text`, repeated for a multicall, then `z`; a function list is
// `F list z`. Reference and class tables restart for the method name, every argument list,
// every result, every `A` list and every error text.
//
// Thread contract: every function here is pure and thread-safe; a Writer or Reader object is
// used by one thread at a time. Lifetime: a Writer appends to a string the caller owns, which
// must outlive it; a Reader views input the caller owns, which must outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace text {
struct Directive;
}

namespace hprose {

class Value;
struct MapEntry;
struct ObjectField;

// The kinds of value, in the order of Value's alternatives.
enum class Kind : uint8_t {
  kNull,
  kEmpty,  // `e`: an empty string or empty bytes
  kBool,
  kInt,       // 0..9, `i`, and `l` within int64
  kBigInt,    // `l` beyond int64, kept as decimal text
  kDouble,    // `d`, `N`, `I+`, `I-`
  kString,    // `u`, `s`
  kBytes,     // `b`
  kGuid,      // `g`
  kDateTime,  // `D`, `T`
  kList,      // `a`
  kMap,       // `m`
  kObject,    // `o` (with its `c` class definition)
};

// The name of a kind for messages: "null", "empty", "bool", "int", ..., "object".
std::string_view KindName(Kind kind);

// An integer beyond int64: an optional '-' then decimal digits without leading zeros.
struct BigInt {
  std::string digits;
  friend bool operator==(const BigInt&, const BigInt&) = default;
};

// Binary data (`b`). Raw octets, may hold any byte.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A GUID (`g{8-4-4-4-12}`), as its 16 octets in text order.
struct Guid {
  std::array<uint8_t, 16> octets{};

  // Parses "AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6" (hex digits in either case).
  static core::Result<Guid> Parse(std::string_view text);
  // The upper-case 8-4-4-4-12 text, as the writer puts it between the braces.
  std::string String() const;
  friend bool operator==(const Guid&, const Guid&) = default;
};

// A date, a date and time, or a time of day (`D…`, `T…`). A time of day has year, month and day
// all 0 and is written with `T`; a date at midnight is written as a date only (`D20121221;`).
// Fractions keep nanoseconds; the writer uses 3, 6 or 9 digits as needed. `utc` selects the zone
// octet: `Z` for UTC, `;` for local time (no conversion is made either way).
struct DateTime {
  int year = 0;        // 0..9999
  int month = 0;       // 1..12
  int day = 0;         // 1..31
  int hour = 0;        // 0..23
  int minute = 0;      // 0..59
  int second = 0;      // 0..59
  int nanosecond = 0;  // 0..999999999
  bool utc = false;

  bool IsTimeOnly() const { return year == 0 && month == 0 && day == 0; }
  // "2020-01-02T03:04:05.123456789Z"-style text (date part or time part left out when absent,
  // fraction only when not zero, "Z" only for UTC).
  std::string String() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

using List = std::vector<Value>;
using Map = std::vector<MapEntry>;  // in wire order; keys of any kind

// An object of a class: its name and its fields in class order.
struct Object {
  std::string class_name;
  std::vector<ObjectField> fields;

  const Value* Find(std::string_view field) const;
  friend bool operator==(const Object&, const Object&);
};

class Value {
 public:
  struct EmptyTag {
    friend bool operator==(EmptyTag, EmptyTag) { return true; }
  };

  // Special members and constructors are defined below, once MapEntry and ObjectField are
  // complete types.
  Value();  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  Value(std::nullptr_t);
  Value(bool v);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);       // beyond int64: a BigInt
  Value(unsigned long long v);  // beyond int64: a BigInt
  Value(double v);
  Value(const char* v);
  Value(std::string_view v);
  Value(std::string v);
  Value(BigInt v);
  Value(Bytes v);
  Value(Guid v);
  Value(DateTime v);
  Value(List v);
  Value(Map v);
  Value(Object v);

  static Value Empty();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }
  bool is_null() const { return is(Kind::kNull); }
  // A string, or empty (`e`), which reads as the empty string.
  bool is_text() const { return is(Kind::kString) || is(Kind::kEmpty); }

  // Typed access; calling the accessor of another kind is a programming error (asserts).
  bool AsBool() const;
  int64_t AsInt() const;
  double AsDouble() const;
  const BigInt& AsBigInt() const;
  const std::string& AsString() const;  // kString, or "" for kEmpty
  const Bytes& AsBytes() const;
  const Guid& AsGuid() const;
  const DateTime& AsDateTime() const;
  const List& AsList() const;
  List& AsList();
  const Map& AsMap() const;
  Map& AsMap();
  const Object& AsObject() const;
  Object& AsObject();

  // The value as an int64 when it is one exactly: kInt, a kBigInt in range, or a kDouble with an
  // integral value in range (peers without 64-bit integers send `d2147483648;`).
  std::optional<int64_t> ToInt64() const;

  // For a map: the value under the first key that is the text `key`; for an object: the field of
  // that name. nullptr when absent or when this is neither.
  const Value* Find(std::string_view key) const;

  // Elements of a list, entries of a map, fields of an object; 0 otherwise.
  std::size_t size() const;

  friend bool operator==(const Value& a, const Value& b);

  // Diagnostic text, JSON-like with kinds marked: null, "text", 12, 1.5, b"..", [..],
  // map{k: v}, Class{f: v}. For test messages and logs.
  std::string DebugString() const;

 private:
  std::variant<std::monostate, EmptyTag, bool, int64_t, BigInt, double, std::string, Bytes, Guid,
               DateTime, List, Map, Object>
      v_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

struct ObjectField {
  std::string name;
  Value value;
  friend bool operator==(const ObjectField&, const ObjectField&) = default;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool v) : v_(v) {}
inline Value::Value(int v) : v_(int64_t{v}) {}
inline Value::Value(long v) : v_(int64_t{v}) {}
inline Value::Value(long long v) : v_(int64_t{v}) {}
inline Value::Value(unsigned v) : v_(int64_t{v}) {}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(std::string_view v) : v_(std::string(v)) {}
inline Value::Value(std::string v) : v_(std::move(v)) {}
inline Value::Value(BigInt v) : v_(std::move(v)) {}
inline Value::Value(Bytes v) : v_(std::move(v)) {}
inline Value::Value(Guid v) : v_(v) {}
inline Value::Value(DateTime v) : v_(v) {}
inline Value::Value(List v) : v_(std::move(v)) {}
inline Value::Value(Map v) : v_(std::move(v)) {}
inline Value::Value(Object v) : v_(std::move(v)) {}

inline Value Value::Empty() {
  Value v;
  v.v_ = EmptyTag{};
  return v;
}

// Go's %v of the value as a Go Hprose client decodes it into an interface{}: null "<nil>", texts
// as they are, lists "[a b]", maps and objects "map[k:v]" with keys in ascending order, bytes as
// "[97 98]". Used by text::Sprintf and logs.
void GoPrint(std::string& out, const Value& v, const text::Directive& directive);

// The value as JSON, the way Go's encoding/json writes what a Go Hprose client decodes into an
// interface{}: null, texts, numbers (big integers as their digits), bytes in Base64, a GUID as
// its text, a date and time in RFC 3339 with nanoseconds, lists as arrays, objects as JSON
// objects with members sorted by name. A map whose keys are all texts is written as an object
// too (the Go client would give a map with keys of any kind, which encoding/json refuses); a
// map with any other key is refused with "json: unsupported type: map[interface {}]interface
// {}", and NaN or an infinity with "json: unsupported value: NaN" (or +Inf, -Inf).
core::Result<std::string> MarshalJson(const Value& v);

// ---------------------------------------------------------------------------------------------
// Writer

// Appends Hprose serialization to a string. Errors are sticky: after the first refused value the
// writer writes nothing more and error() holds the reason (the output is then unusable).
// Containers are written with Begin…(count) and End(); the caller writes exactly `count` values
// (for a map, count key/value pairs) before End(). One Writer is one serialization context: its
// class table lasts until Reset().
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void WriteNull();
  void WriteEmpty();
  void WriteBool(bool v);
  void WriteInt(int64_t v);
  void WriteUint(uint64_t v);
  void WriteBigInt(std::string_view digits);  // an optional '-' and decimal digits
  void WriteDouble(double v);                 // integral values too are written as `d`
  void WriteString(std::string_view utf8);    // "" → `e`; one UTF-16 unit → `u`
  void WriteBytes(std::string_view octets);   // "" → `b""`
  void WriteGuid(const Guid& v);
  void WriteDateTime(const DateTime& v);
  void BeginList(std::size_t count);
  void BeginMap(std::size_t count);
  // Writes the class definition the first time a class (name and field names) is seen in this
  // context, then opens the object; the caller writes one value per field, then End().
  void BeginObject(std::string_view class_name, std::span<const std::string_view> fields);
  void End();
  void Write(const Value& v);

  // Starts a new serialization context (forgets the classes written so far).
  void Reset() { classes_.clear(); }

  const core::Error& error() const { return error_; }

 private:
  struct ClassDef {
    std::string name;
    std::vector<std::string> fields;
  };
  bool Fail(std::string_view why);
  void WriteObject(const Object& o);
  std::size_t ClassIndex(std::string_view name, std::span<const std::string_view> fields);

  std::string& out_;
  std::vector<ClassDef> classes_;
  int depth_ = 0;
  core::Error error_;
};

// The serialization of one value (a fresh context), or the reason it cannot be written.
core::Result<std::string> Serialize(const Value& v);

// ---------------------------------------------------------------------------------------------
// Reader

struct ReaderOptions {
  int max_depth = 100;  // nesting of lists, maps and objects
  // Upper bound of the decoded value's size in bytes (approximate: payload bytes plus one slot
  // per container element). References copy values, so a small input could otherwise expand
  // hugely; the bound is checked before each copy and each allocation.
  std::size_t max_size = 64u << 20;
};

// Reads values from one input. Each Read() is one serialization context: references and class
// definitions never reach from one Read() into the next (Hprose RPC gives every method name,
// argument list, result and error its own context).
class Reader {
 public:
  explicit Reader(std::string_view input, ReaderOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads one value (and any class definitions in front of it).
  core::Result<Value> Read();
  // Reads one value that must be a string (`s`, `u`, `e` or a reference to a string).
  core::Result<std::string> ReadString();
  // Reads one value that must be a list (`a` or a reference to a list).
  core::Result<List> ReadList();

  // The next octet without consuming it; nullopt at the end of input.
  std::optional<char> Peek() const;
  // Consumes the next octet when it is `tag`.
  bool Consume(char tag);
  bool AtEnd() const;
  std::size_t offset() const;

 private:
  struct Impl;
  Impl* impl_;
};

// The one value of `input` (a fresh context); anything left after it is an error.
core::Result<Value> Unserialize(std::string_view input, ReaderOptions options = {});

// ---------------------------------------------------------------------------------------------
// RPC framing (bodies only; the transport adds packet headers and the signature prefix)

// Appends `C`, the method name, the argument list when there are arguments, `t` when by_ref,
// then `z`. On error `out` is left as it was.
core::Error AppendCall(std::string& out, std::string_view name, std::span<const Value> args,
                       bool by_ref = false);
core::Result<std::string> EncodeCall(std::string_view name, std::span<const Value> args,
                                     bool by_ref = false);

// One call of a request.
struct Call {
  std::string name;
  List args;
  bool by_ref = false;
  friend bool operator==(const Call&, const Call&) = default;
};

// The calls of a request body (server side, for simulators). A body of only `z` (asking for the
// function list) gives no calls.
core::Result<std::vector<Call>> DecodeRequest(std::string_view body, ReaderOptions options = {});

// One reply: a result (`R`, with the `A` argument list after a by-reference call) or an error.
struct Reply {
  bool is_error = false;
  Value result;              // when !is_error
  std::optional<List> args;  // the `A` list, when the server sent one
  std::string error;         // when is_error: the `E` text
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The reply to one call. A body that is empty, does not begin with `R` or `E` or does not end with
// `z` gives the error "Wrong Response: \r\n" followed by the body's bytes; otherwise a malformed
// body gives a reader error ("hprose: …"). When the body holds an `E`, the reply is that error
// (even after an `R`); more than one result is an error.
core::Result<Reply> DecodeReply(std::string_view body, ReaderOptions options = {});

// The replies of a multicall, one per `R` or `E` in order, then `z`.
core::Result<std::vector<Reply>> DecodeReplies(std::string_view body, ReaderOptions options = {});

// The names of an `F` function-list reply (entries may be `u`, `s` or references).
core::Result<std::vector<std::string>> DecodeFunctionList(std::string_view body);

// Server side: appends `R` result [`A` args] `z`, or `E` text `z` (malformed UTF-8 in the text
// becomes U+FFFD).
core::Error AppendResult(std::string& out, const Value& result, const List* args = nullptr);
void AppendError(std::string& out, std::string_view text);
core::Result<std::string> EncodeResult(const Value& result);
std::string EncodeError(std::string_view text);

}  // namespace hprose
