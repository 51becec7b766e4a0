// One server connection with its prepared statements, and the cursor that reads a statement's
// rows: the only code that calls MariaDB Connector/C (conn.cpp). Used by the pool (pool.cpp);
// not part of the driver's interface.
//
// Thread contract: a Conn, and a Cursor on it, are used by one thread at a time (the one that
// holds the connection's lease).
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "store/db/driver.h"

namespace db {

struct Stmt;  // a prepared statement with its bind buffers (conn.cpp)

class Conn {
 public:
  // A new connection, with the time-outs and socket options of `o`.
  static core::Result<std::unique_ptr<Conn>> Open(const ConnectOptions& o);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  uint64_t id() const { return id_; }  // unique in the process
  // True once the link itself failed (or its state is unknown): the pool discards it.
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // True once an exchange ran into the read/write time-out: the server is there but does not
  // answer, so a fresh connection would fare no better.
  bool timed_out() const { return timed_out_; }
  // True when nothing has arrived on the idle connection: a server that restarted, timed the
  // connection out or was cut off has closed it (or written an error), which poll reports.
  bool Alive() const;

  // The cached statement for `query`, prepared now when not cached.
  core::Result<Stmt*> Prepare(std::string_view query);
  // Binds `args` and executes; the result (if any) is then ready for a Cursor.
  core::Error Execute(Stmt& s, std::span<const Arg> args);
  // Execute, then the counts; rows nobody asked for are dropped.
  core::Result<ExecResult> Run(Stmt& s, std::span<const Arg> args);
  // A statement without arguments or rows, as plain text ("START TRANSACTION").
  core::Error Simple(std::string_view query);
  core::Error Ping();
  // On failure the connection is marked broken: its transaction state is unknown.
  core::Error Commit();
  core::Error Rollback();

  std::chrono::steady_clock::time_point released;  // when it last came back to the pool

 private:
  Conn();
  void Note(unsigned code);  // marks the connection broken when `code` is a link failure
  void Evict(Stmt* s);
  // `err`, for a failure with `code` of an exchange that began at `start`: marks the connection
  // broken when the link failed, and names the time-out when the exchange ran into it.
  core::Error Failed(unsigned code, std::chrono::steady_clock::time_point start, core::Error err);

  struct Handle;  // the MYSQL handle
  std::unique_ptr<Handle> h_;
  const uint64_t id_;
  bool broken_ = false;
  bool timed_out_ = false;
  std::chrono::seconds io_timeout_{0};
  std::list<std::unique_ptr<Stmt>> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<std::unique_ptr<Stmt>>::iterator> stmts_;

  friend class Cursor;
};

// The rows of a statement just executed on a connection, one at a time. The one row-fetch path
// of the driver: streaming cursors and the buffered reads of transactions both use it. Finish
// (or destruction) frees the result; values longer than their column buffer are fetched whole,
// and the buffer grows for the statement's later executions.
class Cursor {
 public:
  Cursor() = default;
  // Binds the result of `s`; on failure Err() is set and the cursor is done.
  Cursor(Conn& conn, Stmt& s);
  ~Cursor() { Finish(); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The result's column names (kept after Finish).
  const std::vector<std::string>& Columns() const { return columns_; }
  // The next row; false at the end or on an error (Err).
  bool Next();
  // Column i of the current row; nullopt for NULL or no current row.
  std::optional<std::string_view> Value(size_t i) const;
  core::Error Err() const { return err_; }
  // False once there is nothing more to read (at the end, on an error, or for no result).
  bool Active() const { return stmt_ != nullptr; }
  void Finish();

 private:
  void Fail(std::chrono::steady_clock::time_point start);

  Conn* conn_ = nullptr;
  Stmt* stmt_ = nullptr;  // null once finished
  std::vector<std::string> columns_;
  bool has_row_ = false;
  core::Error err_;
  std::vector<std::string> big_;  // values longer than their column buffer
  std::vector<bool> in_big_;
  std::vector<size_t> grow_;  // wanted buffer sizes for the statement's next execution
};

}  // namespace db
