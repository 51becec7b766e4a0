// Database's statement calls, the row mappers' conversions and the procedure helpers.
#include "store/db/db.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/text.h"

namespace db {

namespace {

enum class Parse { kOk, kSyntax, kRange };

// Decimal integer with an optional sign, as strconv.ParseInt reads it.
Parse ParseSigned(std::string_view s, int bits, int64_t& out) {
  std::string_view digits = s;
  bool neg = false;
  // The sign is taken off here because from_chars accepts no '+', and because the magnitude of the
  // smallest int64_t fits only in a uint64_t.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Requires a digit right after the sign, so "", "-", "+-5" and " 5" are syntax errors.
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) return Parse::kSyntax;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // On overflow from_chars still moves past all the digits, so trailing text is found first:
  // "99999999999999999999x" is a syntax error, not a range error.
  if (p != digits.data() + digits.size()) return Parse::kSyntax;
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  // The overflow code must be tested as well, since from_chars then leaves `mag` at 0. For 8 bits
  // the limit is 128: "-128" passes, while "128" is out of range and sets 127.
  if (ec == std::errc::result_out_of_range || (neg ? mag > limit : mag >= limit)) {
    // Built as -(limit - 1) - 1 because 2^63 itself does not fit in an int64_t; for 8 bits this is
    // -127 - 1 = -128.
    out = neg ? -static_cast<int64_t>(limit - 1) - 1 : static_cast<int64_t>(limit - 1);
    return Parse::kRange;
  }
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become the smallest int64_t without
  // signed overflow.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return Parse::kOk;
}

Parse ParseUnsigned(std::string_view s, int bits, uint64_t& out) {
  // No sign is accepted at all, so "+5" and "-5" are both syntax errors.
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return Parse::kSyntax;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (p != s.data() + s.size()) return Parse::kSyntax;
  // 64 bits need their own case because shifting a 64-bit value by 64 is undefined; 8 bits give
  // 255.
  const uint64_t max = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  if (ec == std::errc::result_out_of_range || v > max) {
    out = max;
    return Parse::kRange;
  }
  out = v;
  return Parse::kOk;
}

Parse ParseDouble(std::string_view s, double& out) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    // from_chars takes a leading '-', so once the '+' is removed "+-5" would pass as -5 without
    // this test.
    if (!t.empty() && t[0] == '-') return Parse::kSyntax;
  }
  double v = 0;
  // Independent of the locale, so the decimal point is always '.'. It also accepts "inf" and
  // "nan".
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (p != t.data() + t.size() || ec == std::errc::invalid_argument) return Parse::kSyntax;
  // `out` is left untouched here, whereas the integer parsers set it to the nearest limit.
  if (ec == std::errc::result_out_of_range) return Parse::kRange;
  out = v;
  return Parse::kOk;
}

std::string TypeName(const char* base, int bits) { return text::Sprintf("%s%d", base, bits); }

core::Error ConvertError(std::string_view v, const std::string& type, Parse why) {
  // For example, "300" read as an 8-bit unsigned integer gives: converting "300" to uint8: value
  // out of range.
  return core::Error::New(
      text::Sprintf("converting %q to %s: %s", v, type,
                    why == Parse::kRange ? "value out of range" : "invalid syntax"));
}

core::Error NullError(const std::string& type) {
  return core::Error::New(text::Sprintf("converting NULL to %s is unsupported", type));
}

}  // namespace

// ---- Scan conversions ----

namespace detail {

// The Scan functions are strict: NULL, bad syntax and a value out of range each give an error,
// where the Convert functions further down fall back to zero.
core::Result<int64_t> ScanInt(const std::optional<std::string_view>& v, int bits) {
  const auto type = TypeName("int", bits);
  if (!v) return NullError(type);
  int64_t out = 0;
  const Parse r = ParseSigned(*v, bits, out);
  // The limit that ParseSigned stores for an out-of-range value is not used; the caller gets only
  // the error.
  if (r != Parse::kOk) return ConvertError(*v, type, r);
  return out;
}

core::Result<uint64_t> ScanUint(const std::optional<std::string_view>& v, int bits) {
  const auto type = TypeName("uint", bits);
  if (!v) return NullError(type);
  uint64_t out = 0;
  const Parse r = ParseUnsigned(*v, bits, out);
  if (r != Parse::kOk) return ConvertError(*v, type, r);
  return out;
}

core::Result<double> ScanFloat(const std::optional<std::string_view>& v, int bits) {
  const auto type = TypeName("float", bits);
  if (!v) return NullError(type);
  double out = 0;
  const Parse r = ParseDouble(*v, out);
  if (r != Parse::kOk) return ConvertError(*v, type, r);
  return out;
}

core::Result<bool> ScanBool(const std::optional<std::string_view>& v) {
  if (!v) return NullError("bool");
  // Compared exactly, so other spellings such as "yes", "2", "tRUE" or an empty string are errors.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (*v == t) return true;
  }
  for (auto f : kFalse) {
    if (*v == f) return false;
  }
  return core::Error::New(text::Sprintf("converting %q to bool: invalid syntax", *v));
}

core::Result<std::string> ScanString(const std::optional<std::string_view>& v) {
  if (!v) return NullError("string");
  return std::string(*v);
}

std::vector<uint8_t> ScanBytes(const std::optional<std::string_view>& v) {
  // NULL and an empty value both come back as an empty vector; this is the one Scan function that
  // cannot fail.
  if (!v) return {};
  return std::vector<uint8_t>(v->begin(), v->end());
}

// ---- Query2 ----

core::Error ErrQuery2NotReference() {
  // Built once, on first use, and later calls return copies of it. A function-local static also
  // avoids depending on the order in which globals are initialised.
  static const auto e = core::Error::New("db: Query2 destination is not a reference");
  return e;
}
core::Error ErrQuery2NotList() {
  static const auto e =
      core::Error::New("db: Query2 destination is a reference, but not to a list");
  return e;
}
core::Error ErrQuery2NotRecords() {
  static const auto e =
      core::Error::New("db: Query2 destination is a reference to a list, but not of records");
  return e;
}

void Convert(bool& f, const std::optional<std::string_view>& v) { f = v && *v != "false"; }

void Convert(int64_t& f, const std::optional<std::string_view>& v) {
  int64_t x = 0;
  // The parsed value counts only on kOk, so a number beyond 64 bits becomes 0 and not the limit
  // that ParseSigned stored.
  f = v && ParseSigned(*v, 64, x) == Parse::kOk ? x : 0;
}

void Convert(uint64_t& f, const std::optional<std::string_view>& v) {
  uint64_t x = 0;
  // Since signs are not accepted, "-1" becomes 0 as well.
  f = v && ParseUnsigned(*v, 64, x) == Parse::kOk ? x : 0;
}

void Convert(double& f, const std::optional<std::string_view>& v) {
  double x = 0;
  f = v && ParseDouble(*v, x) == Parse::kOk ? x : 0;
}

void Convert(std::vector<uint8_t>& f, const std::optional<std::string_view>& v) {
  if (v) {
    f.assign(v->begin(), v->end());
  } else {
    // Clearing matters when the destination is reused: a NULL must not leave the previous row's
    // bytes in the field.
    f.clear();
  }
}

void Convert(std::string& f, const std::optional<std::string_view>& v) {
  if (v) {
    f.assign(*v);
  } else {
    f.clear();
  }
}

}  // namespace detail

// ---- OneRow and Atoi ----

std::string OneRow::Get(std::string_view column) const {
  auto it = m_.find(column);
  // A missing column gives the same empty string as a NULL or empty one; Exist tells a missing
  // column apart.
  return it == m_.end() ? std::string() : it->second;
}

bool OneRow::Exist(std::string_view column) const { return m_.find(column) != m_.end(); }

int64_t OneRow::GetInt(std::string_view column) const { return GetInt64(column); }

int64_t OneRow::GetInt64(std::string_view column) const {
  auto it = m_.find(column);
  // A missing column, an empty string and text that is not a number all give 0.
  return it == m_.end() ? 0 : Atoi64(it->second);
}

void OneRow::Set(std::string column, std::string value) {
  // A repeated name overwrites the earlier value, so a row built from "SELECT a.id, b.id" keeps
  // just the second id.
  m_.insert_or_assign(std::move(column), std::move(value));
}

int64_t Atoi(std::string_view s) { return Atoi64(s, 0); }
int64_t Atoi(std::string_view s, int64_t def) { return Atoi64(s, def); }
int64_t Atoi64(std::string_view s) { return Atoi64(s, 0); }
int64_t Atoi64(std::string_view s, int64_t def) {
  int64_t v = 0;
  // The whole string must be a number: "12abc" gives `def`, not 12 as C's atoi would. A value
  // beyond 64 bits gives `def` too.
  return ParseSigned(s, 64, v) == Parse::kOk ? v : def;
}

std::string GetProcPlaceholder(int n) {
  std::string out;
  // For n = 3 the result is "?,?,?"; zero or a negative n gives an empty string.
  for (int i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// ---- Database ----

core::Result<ExecResult> Database::ExecArgs(std::string_view query,
                                            std::span<const Arg> args) const {
  // A Database without a pool answers ErrClosed. The helpers below go through these calls, so they
  // need no test of their own.
  if (!DB) return ErrClosed;
  return DB->ExecArgs(query, args);
}

core::Result<Rows> Database::QueryArgs(std::string_view query, std::span<const Arg> args) const {
  if (!DB) return ErrClosed;
  return DB->QueryArgs(query, args);
}

Row Database::QueryRowArgs(std::string_view query, std::span<const Arg> args) const {
  // Row has no separate error result here, so the error travels inside the Row itself.
  if (!DB) return Row(ErrClosed);
  return DB->QueryRowArgs(query, args);
}

std::pair<int64_t, core::Error> Database::InsertArgs(std::string_view query,
                                                     std::span<const Arg> args) const {
  auto r = ExecArgs(query, args);
  // -1 marks the failure, because 0 is a normal answer for a statement that generates no id.
  if (!r) return {-1, r.error()};
  return {r->last_insert_id, {}};
}

std::pair<int64_t, core::Error> Database::UpdateArgs(std::string_view query,
                                                     std::span<const Arg> args) const {
  auto r = ExecArgs(query, args);
  // -1 keeps a failed statement apart from one that ran and changed 0 rows.
  if (!r) return {-1, r.error()};
  return {r->rows_affected, {}};
}

namespace {

OneRow RowOf(const Rows& rows) {
  OneRow row;
  const auto& columns = rows.Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    auto v = rows.Value(i);
    // Copied, since the value is a view. NULL becomes an empty string, so the difference between
    // the two is lost in a OneRow.
    row.Set(columns[i], v ? std::string(*v) : std::string());
  }
  return row;
}

}  // namespace

core::Result<Results> Database::SelectArgs(std::string_view query,
                                           std::span<const Arg> args) const {
  auto rows = QueryArgs(query, args);
  if (!rows) return rows.error();
  Results out;
  while (rows->Next()) out.push_back(RowOf(*rows));
  // Next() returns false both at the end and on an error, so only Err() shows whether the list is
  // complete. On an error the rows read so far are dropped.
  if (auto err = rows->Err()) return err;
  return out;
}

core::Result<OneRow> Database::SelectOneArgs(std::string_view query,
                                             std::span<const Arg> args) const {
  auto rows = QueryArgs(query, args);
  if (!rows) return rows.error();
  if (!rows->Next()) {
    if (auto err = rows->Err()) return err;
    // No matching row is not an error: the caller gets a OneRow without columns, for which Exist
    // is false for any name.
    return OneRow{};
  }
  return RowOf(*rows);
}

void Database::Close() const {
  if (DB) DB->Close();
}

core::Result<std::string> Database::ProcText(std::string_view name, size_t n) {
  // The name becomes part of the statement text, as a placeholder can stand only for a value, so
  // it is limited to letters, digits, '_', '$' and '.'. "shop.add_user" passes; an empty name or
  // "a b" does not. The cast is needed because isalnum is undefined for negative char values.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
  });
  if (!plain) {
    return core::Error::New(text::Sprintf("db: %q is not a procedure name", name));
  }
  return "EXEC " + std::string(name) + " " + GetProcPlaceholder(static_cast<int>(n));
}

std::pair<int64_t, core::Error> Database::ExecProcArgs(std::string_view name,
                                                       std::span<const Arg> args) const {
  auto q = ProcText(name, args.size());
  // The number is 0 on failure here, not -1 as in InsertArgs, so callers must look at the error.
  if (!q) return {0, q.error()};
  auto r = ExecArgs(*q, args);
  if (!r) return {0, r.error()};
  // A generated id wins over the row count: id 42 with 1 row gives 42, id 0 with 3 rows gives 3.
  // The caller cannot tell from the number which of the two it got.
  return {r->last_insert_id > 0 ? r->last_insert_id : r->rows_affected, {}};
}

}  // namespace db
