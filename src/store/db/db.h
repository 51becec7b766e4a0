// The statement layer of the club records: `Database`, a pool (store/db/driver.h) with the
// statement calls (execute, insert, update, queries), the two row mappers (rows onto records by
// their field keys, rows onto maps of texts) and the stored-procedure calls.
//
// Thread contract: `Database` is thread-safe; copies share the pool.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/traits.h"
#include "store/db/driver.h"

namespace db {

// One result row of Select: column name to its value as text (NULL is empty text).
class OneRow {
 public:
  // The text, or empty text when the column is absent.
  std::string Get(std::string_view column) const;
  bool Exist(std::string_view column) const;
  // The text as a decimal integer; 0 when absent or when it does not parse.
  int64_t GetInt(std::string_view column) const;
  int64_t GetInt64(std::string_view column) const;
  void Set(std::string column, std::string value);

  const std::map<std::string, std::string, std::less<>>& Map() const { return m_; }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> m_;
};

using Results = std::vector<OneRow>;

// The text as a decimal integer, or the default (0 without one) when it does not parse.
int64_t Atoi(std::string_view s);
int64_t Atoi(std::string_view s, int64_t def);
int64_t Atoi64(std::string_view s);
int64_t Atoi64(std::string_view s, int64_t def);

// "?,?,?" for 3; empty text for 0.
std::string GetProcPlaceholder(int n);

namespace detail {
// Query2's three destination errors.
core::Error ErrQuery2NotReference();
core::Error ErrQuery2NotList();
core::Error ErrQuery2NotRecords();

// Query2's conversions of one column's text (nullopt: NULL) into a field.
void Convert(bool& f, const std::optional<std::string_view>& v);
void Convert(int64_t& f, const std::optional<std::string_view>& v);
void Convert(uint64_t& f, const std::optional<std::string_view>& v);
void Convert(double& f, const std::optional<std::string_view>& v);
void Convert(std::vector<uint8_t>& f, const std::optional<std::string_view>& v);
void Convert(std::string& f, const std::optional<std::string_view>& v);

template <class F>
void ConvertField(F& f, const std::optional<std::string_view>& v) {
  if constexpr (std::is_same_v<F, bool> || std::is_same_v<F, std::string> ||
                std::is_same_v<F, std::vector<uint8_t>>) {
    Convert(f, v);
  } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
    int64_t x = 0;
    Convert(x, v);
    f = static_cast<F>(x);  // narrower fields keep the low bits, as a reflecting setter would
  } else if constexpr (std::is_integral_v<F>) {
    uint64_t x = 0;
    Convert(x, v);
    f = static_cast<F>(x);
  } else if constexpr (std::is_floating_point_v<F>) {
    double x = 0;
    Convert(x, v);
    f = static_cast<F>(x);
  }
  // Any other kind keeps its zero value.
}

using core::IsVector;

// The cursor's rows as records, mapping columns onto T's fields by their keys (the SQL names).
template <class T>
core::Result<std::vector<T>> MapRows(Rows& rows) {
  constexpr size_t kFields = core::FieldCount<T>();
  const auto& columns = rows.Columns();
  // For each field, the last column that carries its key (columns are assigned in order, so
  // the last one is what stays); -1: no column.
  std::array<int, kFields> field_col;
  field_col.fill(-1);
  for (size_t c = 0; c < columns.size(); ++c) {
    // The later of two fields with one key wins.
    int field = -1;
    size_t i = 0;
    core::ForEachField<T>([&](const auto& f) {
      if (!f.key.empty() && f.key == columns[c]) field = static_cast<int>(i);
      ++i;
    });
    if (field >= 0) field_col[field] = static_cast<int>(c);
  }
  std::vector<T> list;
  list.reserve(50);
  while (rows.Next()) {
    T rec{};
    size_t i = 0;
    core::ForEachField<T>([&](const auto& f) {
      const int c = field_col[i++];
      if (c >= 0) ConvertField(f.Of(rec), rows.Value(static_cast<size_t>(c)));
    });
    list.push_back(std::move(rec));
  }
  if (auto err = rows.Err()) return err;
  return list;
}
}  // namespace detail

// A pool with the statement calls. Copies share the pool. Thread-safe.
struct Database : Statements<Database> {
  Database() = default;
  Database(std::string type, std::shared_ptr<Pool> db) : Type(std::move(type)), DB(std::move(db)) {}

  std::string Type;  // kind of database; informational
  std::shared_ptr<Pool> DB;

  // Exec, Query and QueryRow: see Statements.

  // The last insert id; -1 and the error on failure.
  template <class... A>
  std::pair<int64_t, core::Error> Insert(std::string_view query, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return InsertArgs(query, list);
  }
  // The rows changed; -1 and the error on failure.
  template <class... A>
  std::pair<int64_t, core::Error> Update(std::string_view query, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return UpdateArgs(query, list);
  }
  template <class... A>
  std::pair<int64_t, core::Error> Delete(std::string_view query, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return UpdateArgs(query, list);
  }
  // Rows onto records through the field table's keys. `dest` must be a pointer to a vector of
  // records; anything else gives one of three errors saying what it is not. On success the
  // vector is replaced; on any error it is left as it was.
  template <class D, class... A>
  core::Error Query2(std::string_view query, D dest, const A&... args) const {
    if constexpr (!std::is_pointer_v<D>) {
      return detail::ErrQuery2NotReference();
    } else if constexpr (!detail::IsVector<std::remove_cv_t<std::remove_pointer_t<D>>>::value) {
      return detail::ErrQuery2NotList();
    } else if constexpr (!core::Record<typename std::remove_pointer_t<D>::value_type>) {
      return detail::ErrQuery2NotRecords();
    } else {
      if (dest == nullptr) return detail::ErrQuery2NotList();  // refers to no list
      auto rows = Query(query, args...);
      if (!rows) return rows.error();
      auto list = detail::MapRows<typename std::remove_pointer_t<D>::value_type>(*rows);
      if (!list) return list.error();
      *dest = std::move(*list);
      return {};
    }
  }
  template <class... A>
  core::Result<Results> Select(std::string_view query, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return SelectArgs(query, list);
  }
  // The first row, or an empty one when there is none (no error).
  template <class... A>
  core::Result<OneRow> SelectOne(std::string_view query, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return SelectOneArgs(query, list);
  }
  // Appends the statement to the deferred-statement queue (store/db/queue.h).
  template <class... A>
  void Queue(std::string_view query, const A&... args) const {
    QueueArgs(query, std::vector<Arg>{Arg(args)...});
  }

  // Stored procedures: "EXEC <name> ?,?,..." with one placeholder per argument. The name must
  // be a plain identifier (letters, digits, '_', '$', '.'), else the call fails.
  template <class... A>
  std::pair<int64_t, core::Error> ExecProc(std::string_view name, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return ExecProcArgs(name, list);
  }
  template <class... A>
  core::Error GetExecProcErr(std::string_view name, const A&... args) const {
    return ExecProc(name, args...).second;
  }
  template <class... A>
  core::Result<Rows> ProcQuery(std::string_view name, const A&... args) const {
    auto q = ProcText(name, sizeof...(A));
    if (!q) return q.error();
    return Query(*q, args...);
  }
  template <class... A>
  Row ProcQueryRow(std::string_view name, const A&... args) const {
    auto q = ProcText(name, sizeof...(A));
    if (!q) return Row(q.error());
    return QueryRow(*q, args...);
  }
  template <class... A>
  core::Result<Results> ProcSelect(std::string_view name, const A&... args) const {
    auto q = ProcText(name, sizeof...(A));
    if (!q) return q.error();
    return Select(*q, args...);
  }
  template <class... A>
  core::Result<OneRow> ProcSelectOne(std::string_view name, const A&... args) const {
    auto q = ProcText(name, sizeof...(A));
    if (!q) return q.error();
    return SelectOne(*q, args...);
  }
  // One row of (number, text); -99 and the error's text when it cannot be read.
  template <class... A>
  std::pair<int64_t, std::string> ProcStatus(std::string_view name, const A&... args) const {
    int64_t code = 0;
    std::string msg;
    if (auto err = ProcQueryRow(name, args...).Scan(&code, &msg)) return {-99, err.Text()};
    return {code, msg};
  }

  void Close() const;

  core::Result<ExecResult> ExecArgs(std::string_view query, std::span<const Arg> args) const;
  core::Result<Rows> QueryArgs(std::string_view query, std::span<const Arg> args) const;
  Row QueryRowArgs(std::string_view query, std::span<const Arg> args) const;
  std::pair<int64_t, core::Error> InsertArgs(std::string_view query,
                                             std::span<const Arg> args) const;
  std::pair<int64_t, core::Error> UpdateArgs(std::string_view query,
                                             std::span<const Arg> args) const;
  core::Result<Results> SelectArgs(std::string_view query, std::span<const Arg> args) const;
  core::Result<OneRow> SelectOneArgs(std::string_view query, std::span<const Arg> args) const;
  void QueueArgs(std::string_view query, std::vector<Arg> args) const;
  std::pair<int64_t, core::Error> ExecProcArgs(std::string_view name,
                                               std::span<const Arg> args) const;
  static core::Result<std::string> ProcText(std::string_view name, size_t n);
};

}  // namespace db
