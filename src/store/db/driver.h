// The SQL driver: a MySQL connection pool of our own on MariaDB Connector/C, with prepared
// statements, row cursors and transactions. The statement layer the club records use
// (`Database`) is in store/db/db.h.
//
// Every statement runs as a server-side prepared statement with its arguments bound, never
// spliced into the text; each connection keeps the statements it has prepared. Every column
// value arrives as text (NULL apart): numbers in decimal, date and time columns as the server
// prints them ("2021-12-31 10:47:06").
//
// Reliability: a pooled connection is checked before it is reused (unless it came back a moment
// ago, see ConnectOptions::trust_recent), and one the server has closed is discarded; keep-alive
// probes find a peer that vanished without closing. A statement that certainly did not reach the
// server (it failed while being prepared on a connection that turned out broken) is retried once on
// a fresh connection, so the first request after a database restart succeeds; a statement that may
// have executed is never retried.
//
// Thread contract: `Pool` is thread-safe. A `Rows`, `Row` or `Tx` is used by one thread at a
// time. Lifetime: a `Rows` (for as long as it is open) and a `Tx` (until commit or rollback)
// hold one connection and keep their pool alive; destroying them closes the cursor or rolls the
// transaction back.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/traits.h"

namespace db {

// "sql: no rows in result set": a single-row read found nothing.
extern const core::Error ErrNoRows;
// "sql: transaction has already been committed or rolled back".
extern const core::Error ErrTxDone;
// "sql: database is closed".
extern const core::Error ErrClosed;

// One statement argument, bound to a "?" placeholder. Texts and byte lists are copied.
class Arg {
 public:
  using Bytes = std::vector<uint8_t>;
  using Value = std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string, Bytes>;

  Arg(std::nullptr_t) {}           // NOLINT: implicit by design, as are the others
  Arg(bool v) : v_(int64_t{v}) {}  // NOLINT
  template <std::integral T>
  requires(!std::is_same_v<T, bool>) Arg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = int64_t{v};
    } else {
      v_ = uint64_t{v};
    }
  }
  Arg(double v) : v_(v) {}                         // NOLINT
  Arg(float v) : v_(double{v}) {}                  // NOLINT
  Arg(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Arg(const std::string& v) : v_(v) {}             // NOLINT
  Arg(std::string&& v) : v_(std::move(v)) {}       // NOLINT
  Arg(const char* v) : v_(std::string(v)) {}       // NOLINT
  Arg(const Bytes& v) : v_(v) {}                   // NOLINT
  template <class T>
  Arg(const std::optional<T>& v) {  // NOLINT: absent is NULL
    if (v) v_ = Arg(*v).v_;
  }

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// A destination of Scan, converting one column's text by the destination's type: integers and
// floats are parsed (NULL or text that does not parse is an error), a text or byte list takes
// the bytes (NULL is an error for a text, empty for a byte list), a bool takes 1/0/true/false/
// t/f in the usual spellings, and an optional takes NULL as absent.
class Dest {
 public:
  template <class T>
  Dest(T* p);  // NOLINT: implicit by design

  // Stores `v` (nullopt: NULL); on failure the error's text names the conversion.
  core::Error Assign(const std::optional<std::string_view>& v) const { return assign_(p_, v); }

 private:
  void* p_;
  core::Error (*assign_)(void*, const std::optional<std::string_view>&);
};

// The outcome of a statement that returns no rows.
struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

class Pool;
class Conn;

// A row cursor. Next() advances; Scan reads the current row. Close() (or destruction) ends the
// cursor and hands its connection back. Movable, not copyable.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  bool Next();
  // The error that ended the iteration early, if any.
  core::Error Err() const;
  const std::vector<std::string>& Columns() const;
  // Column i of the current row; nullopt for NULL (or no current row).
  std::optional<std::string_view> Value(size_t i) const;
  template <class... D>
  core::Error Scan(D... dest) {
    const std::array<Dest, sizeof...(D)> list{Dest(dest)...};
    return ScanList(list);
  }
  core::Error ScanList(std::span<const Dest> dest);
  void Close();

  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The first row of a single-row read, or the error of getting it (ErrNoRows when there was none),
// reported by Scan.
class Row {
 public:
  Row() = default;
  explicit Row(core::Error err) : err_(std::move(err)) {}
  Row(std::vector<std::string> columns, std::vector<std::optional<std::string>> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  template <class... D>
  core::Error Scan(D... dest) const {
    const std::array<Dest, sizeof...(D)> list{Dest(dest)...};
    return ScanList(list);
  }
  core::Error ScanList(std::span<const Dest> dest) const;
  core::Error Err() const { return err_; }

 private:
  core::Error err_;
  std::vector<std::string> columns_;
  std::vector<std::optional<std::string>> values_;
};

// The variadic statement calls, written once: each packs its arguments into Args and calls the
// span form of D (ExecArgs, QueryArgs, QueryRowArgs). Pool, Tx and Database derive from it.
template <class D>
class Statements {
 public:
  template <class... A>
  core::Result<ExecResult> Exec(std::string_view query, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return Self().ExecArgs(query, list);
  }
  template <class... A>
  core::Result<Rows> Query(std::string_view query, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return Self().QueryArgs(query, list);
  }
  template <class... A>
  Row QueryRow(std::string_view query, const A&... args) const {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return Self().QueryRowArgs(query, list);
  }

 private:
  const D& Self() const { return static_cast<const D&>(*this); }
};

// A transaction on one connection. Every call fails with ErrTxDone after Commit or Rollback;
// a transaction whose connection broke fails every call with the error that broke it.
// Destroying an open transaction rolls it back. Movable, not copyable.
class Tx : public Statements<Tx> {
 public:
  Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  // Ends the transaction either way; a later Rollback gives ErrTxDone.
  core::Error Commit();
  core::Error Rollback();

  // The statement calls (Exec, Query, QueryRow) are const: they act on the server's
  // transaction, not on the handle. Query reads the rows whole before it returns, so the
  // transaction can go on meanwhile.
  core::Result<ExecResult> ExecArgs(std::string_view query, std::span<const Arg> args) const;
  core::Result<Rows> QueryArgs(std::string_view query, std::span<const Arg> args) const;
  Row QueryRowArgs(std::string_view query, std::span<const Arg> args) const;

  struct Impl;
  explicit Tx(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// How to reach the server.
struct ConnectOptions {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;  // secret: never printed
  std::string database;
  // Bounds the TCP connect and the handshake. 10 s: long enough for a loaded server, short
  // enough that start-up reports an unreachable host promptly.
  std::chrono::seconds connect_timeout{10};
  // Bounds each wait of a statement for the server: for its answer (read) and for room to send
  // (write). A statement that waits longer fails with an error naming this time-out, and its
  // connection is discarded (a transaction on it is rolled back by the server when it sees the
  // connection close). 30 s: far beyond any statement of the service, short enough that a
  // frozen server frees its callers. At least 1 s (Connector/C counts whole seconds).
  std::chrono::seconds io_timeout{30};
  // An idle connection is checked for a close by the server (restart, kill, idle time-out)
  // before it is reused, unless it came back to the pool less than this ago: no server restarts
  // that fast, and a busy pool saves a system call per statement. 0: always check.
  std::chrono::milliseconds trust_recent{50};
};

struct PoolStats {
  int open = 0;            // connections open or being opened
  int idle = 0;            // open and free
  int waiting = 0;         // callers waiting for a free connection at the maximum
  int64_t wait_count = 0;  // callers that had to wait, since the pool opened
};

// The connection pool. Opening makes no connection; connections are made on demand, kept idle
// up to the idle maximum, and never retired for age. At the open maximum a caller waits for a
// connection to come free.
class Pool : public Statements<Pool>, public std::enable_shared_from_this<Pool> {
 public:
  // Idle connections kept when none is configured: 16 absorbs a burst of concurrent requests
  // without reconnecting, while staying far below the server's connection limit.
  static constexpr int kDefaultMaxIdle = 16;
  // How long a caller waits for a free connection at the open maximum before it fails: a pool
  // stuck on held connections reports it instead of hanging requests without end.
  static constexpr std::chrono::seconds kDefaultMaxWait{60};

  static std::shared_ptr<Pool> Open(ConnectOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // n <= 0: kDefaultMaxIdle. Capped by the open maximum, when there is one.
  void SetMaxIdleConns(int n);
  // n <= 0: no limit.
  void SetMaxOpenConns(int n);
  void SetMaxWait(std::chrono::milliseconds wait);

  core::Error Ping();
  core::Result<ExecResult> ExecArgs(std::string_view query, std::span<const Arg> args) const;
  core::Result<Rows> QueryArgs(std::string_view query, std::span<const Arg> args) const;
  Row QueryRowArgs(std::string_view query, std::span<const Arg> args) const;
  // Begins a transaction with the server's default isolation.
  core::Result<Tx> Begin();

  // Closes idle connections now and busy ones when they come back; later calls fail with
  // ErrClosed, and waiting callers are woken with it.
  void Close();
  PoolStats Stats() const;

  struct Impl;

 private:
  explicit Pool(ConnectOptions options);
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Scan's conversions of one column's text (nullopt: NULL); `bits` names the destination's
// width in errors. A byte list takes NULL as empty.
core::Result<int64_t> ScanInt(const std::optional<std::string_view>& v, int bits);
core::Result<uint64_t> ScanUint(const std::optional<std::string_view>& v, int bits);
core::Result<double> ScanFloat(const std::optional<std::string_view>& v, int bits);
core::Result<bool> ScanBool(const std::optional<std::string_view>& v);
core::Result<std::string> ScanString(const std::optional<std::string_view>& v);
std::vector<uint8_t> ScanBytes(const std::optional<std::string_view>& v);

using core::IsOptional;

// Stores the conversion's value in `out` when it succeeded.
template <class T, class V>
core::Error Store(core::Result<V> r, T& out) {
  if (!r) return r.error();
  out = static_cast<T>(std::move(*r));
  return {};
}

template <class T>
core::Error ScanInto(void* p, const std::optional<std::string_view>& v) {
  T& out = *static_cast<T*>(p);
  if constexpr (std::is_same_v<T, bool>) {
    return Store(ScanBool(v), out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Store(ScanInt(v, sizeof(T) * 8), out);
  } else if constexpr (std::is_integral_v<T>) {
    return Store(ScanUint(v, sizeof(T) * 8), out);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Store(ScanFloat(v, sizeof(T) * 8), out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Store(ScanString(v), out);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    out = ScanBytes(v);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out.reset();
      return {};
    }
    typename T::value_type x{};
    auto err = ScanInto<typename T::value_type>(&x, v);
    if (!err) out = std::move(x);
    return err;
  } else {
    static_assert(sizeof(T) == 0, "unsupported Scan destination");
  }
}
}  // namespace detail

template <class T>
Dest::Dest(T* p) : p_(p), assign_(&detail::ScanInto<T>) {}

}  // namespace db
