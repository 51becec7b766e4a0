// Connections, prepared statements and row fetching on MariaDB Connector/C.
#include "store/db/conn.h"

#include <errmsg.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <variant>

#include "core/clock.h"
#include "core/text.h"

namespace db {

namespace {

// Statements kept prepared per connection. The server bounds prepared statements across all
// connections (max_prepared_stmt_count, 16382 by default); 128 x a few hundred connections stays
// under it, and the service uses a few dozen distinct statements.
constexpr size_t kMaxCachedStatements = 128;
// First buffer size of a result column; longer values are fetched again at their length, and
// the buffer grows (up to kMaxColumnBuffer) for the statement's later rows.
constexpr size_t kInitialColumnBuffer = 64;
// Caps what a cached statement keeps for each column. A 1 MB value raises the buffer only to 65536
// bytes and is fetched separately whenever it occurs; without the cap one huge value would stay
// allocated for as long as the statement is cached.
constexpr size_t kMaxColumnBuffer = 64 * 1024;
// A link failure this close to the read/write time-out is taken for the time-out.
constexpr std::chrono::milliseconds kTimeoutSlack{250};

std::once_flag g_library_once;

void LibraryInit() {
  // mysql_library_init must not run in two threads at once, and mysql_init would otherwise call it
  // implicitly. The once_flag makes the first Open do it while concurrent ones wait.
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The client library's own codes start at 2000, while a server error such as 1062 (duplicate key)
// lies outside the range and leaves the connection usable. The test is broad on purpose of
// simplicity: a client error that is not about the link also costs the connection.
bool IsConnectionError(unsigned code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR; }

core::Error ErrorOf(unsigned code, const char* state, const char* message) {
  return core::Error::New(text::Sprintf("Error %d (%s): %s", code, state, message));
}

core::Error MysqlError(MYSQL* m) {
  return ErrorOf(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

// A statement handle keeps its own error, separate from the connection's. The text must be taken
// from the handle whose call failed, before another call on it overwrites the error.
core::Error StmtError(MYSQL_STMT* h) {
  return ErrorOf(mysql_stmt_errno(h), mysql_stmt_sqlstate(h), mysql_stmt_error(h));
}

// Keep-alive probes notice a peer that vanished without closing (a cut cable, a dead host), so a
// statement waiting on it fails within about a minute instead of never.
void TuneSocket(int fd) {
  if (fd < 0) return;
  // A silent peer is given up after 30 s idle plus 3 probes 10 s apart, so 60 s. TCP_USER_TIMEOUT
  // sets the same limit for data sent but not acknowledged, a case in which keep-alive probes are
  // not sent. The results of setsockopt are ignored: a connection without the tuning still works.
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned user_timeout_ms = 60000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

uint64_t NextConnId() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough, since only the uniqueness of the number matters and no other data is
  // published with it.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// One prepared statement with its bind buffers.
struct Stmt {
  // Owned: the destructor closes it, which is why copying is deleted. The MYSQL connection it
  // belongs to must still be open at that moment.
  MYSQL_STMT* h = nullptr;
  std::string query;
  unsigned params = 0;
  unsigned fields = 0;
  std::vector<std::string> columns;
  // Points into the arguments of the latest Execute, so it is meaningful only during that call.
  std::vector<MYSQL_BIND> param_binds;
  // Holds raw addresses of elements of the four vectors below. Whoever resizes one of them, or
  // reallocates a string in `bufs`, must call BindColumn again.
  std::vector<MYSQL_BIND> result_binds;
  std::vector<std::string> bufs;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;

  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (h) mysql_stmt_close(h);
  }

  // Reads the result's shape; called after prepare and again when an execution's shape differs.
  void SetupResult() {
    // Zero for a statement without a result set, such as an INSERT; all the vectors below then end
    // up empty.
    fields = mysql_stmt_field_count(h);
    columns.clear();
    if (fields > 0) {
      if (MYSQL_RES* md = mysql_stmt_result_metadata(h)) {
        for (unsigned i = 0; i < fields; ++i)
          columns.emplace_back(mysql_fetch_field_direct(md, i)->name);
        // The names were copied into `columns` first, because they live inside the metadata.
        mysql_free_result(md);
      }
    }
    bufs.assign(fields, std::string(kInitialColumnBuffer, '\0'));
    lengths.assign(fields, 0);
    nulls.assign(fields, 0);
    errors.assign(fields, 0);
    result_binds.assign(fields, MYSQL_BIND{});
    // Comes last, when all vectors have their final size; binding earlier would leave pointers
    // into storage that assign may have replaced.
    for (unsigned i = 0; i < fields; ++i) BindColumn(i);
  }

  void BindColumn(unsigned i) {
    MYSQL_BIND& b = result_binds[i];
    b = MYSQL_BIND{};
    // Asks the library for every column as text, whatever its SQL type, so an integer 42 arrives
    // as "42" and one fetch path serves all types.
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
    // Receives the value's full length even when the buffer is too small: a 100-byte value in a
    // 64-byte buffer sets 100 here, which is how Cursor::Next notices the cut.
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
  }
};

struct Conn::Handle {
  MYSQL* m = nullptr;
};

// ---- Conn ----

Conn::Conn() : h_(std::make_unique<Handle>()), id_(NextConnId()) {}

Conn::~Conn() {
  // The map goes first because its keys are views of the query text owned by the statements in
  // `lru_`.
  stmts_.clear();
  lru_.clear();  // closes the statements while the connection is still there
  if (h_->m) mysql_close(h_->m);
}

core::Result<std::unique_ptr<Conn>> Conn::Open(const ConnectOptions& o) {
  LibraryInit();
  std::unique_ptr<Conn> c(new Conn());
  // Stored in `c` at once, so each early return below closes the handle through ~Conn.
  MYSQL* m = c->h_->m = mysql_init(nullptr);
  if (!m) return core::Error::New("db: out of memory");
  unsigned timeout = static_cast<unsigned>(o.connect_timeout.count());
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" too goes over TCP, never the socket
  unsigned local_infile = 0;
  my_bool reconnect = 0;  // a silent reconnect would lose session state; the pool reconnects
  // At least one second: zero would mean waiting without limit in the library, and would make
  // Failed take every link failure for a time-out.
  c->io_timeout_ = std::max(o.io_timeout, std::chrono::seconds(1));
  unsigned io_timeout = static_cast<unsigned>(c->io_timeout_.count());
  // The options take effect only when set before mysql_real_connect.
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), o.port, nullptr, 0)) {
    // The message is copied out of the handle before `c` is destroyed and closes it.
    return MysqlError(m);
  }
  // The socket exists only once the connection is made.
  TuneSocket(static_cast<int>(mysql_get_socket(m)));
  return c;
}

void Conn::Note(unsigned code) {
  // Sticky: no success clears it, so a broken connection stays broken until it is destroyed.
  if (IsConnectionError(code)) broken_ = true;
}

core::Error Conn::Failed(unsigned code, std::chrono::steady_clock::time_point start,
                         core::Error err) {
  Note(code);
  // Connector/C reports a time-out as a lost connection; the time it took tells them apart.
  if (IsConnectionError(code) && core::SteadyNow() - start >= io_timeout_ - kTimeoutSlack) {
    timed_out_ = true;
    return core::Error::New(
        text::Sprintf("db: no answer from the database within the %ds read/write time-out: %s",
                      io_timeout_.count(), err.Text()));
  }
  return err;
}

bool Conn::Alive() const {
  const int fd = static_cast<int>(mysql_get_socket(h_->m));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    // A zero wait makes this a mere look at the socket. It is meaningful only between statements,
    // since unread rows of a running one would also make the socket readable.
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

void Conn::Evict(Stmt* s) {
  auto it = stmts_.find(s->query);
  if (it == stmts_.end()) return;
  // The iterator is copied out before the map entry goes, and the entry goes before the statement
  // because its key views the statement's text. After this function `s` is gone.
  auto pos = it->second;
  stmts_.erase(it);
  lru_.erase(pos);
}

core::Result<Stmt*> Conn::Prepare(std::string_view query) {
  if (auto it = stmts_.find(query); it != stmts_.end()) {
    // Splicing moves the list node without invalidating iterators, so the one stored in the map
    // stays right.
    lru_.splice(lru_.begin(), lru_, it->second);
    return lru_.front().get();
  }
  MYSQL* m = h_->m;
  auto s = std::make_unique<Stmt>();
  // A copy, because the map's key will view this text long after the caller's string may be gone.
  s->query.assign(query);
  s->h = mysql_stmt_init(m);
  if (!s->h) {
    Note(mysql_errno(m));
    return MysqlError(m);
  }
  const auto start = core::SteadyNow();
  if (mysql_stmt_prepare(s->h, s->query.data(), s->query.size()) != 0) {
    // The statement is not cached yet, so the unique_ptr closes it on return and the next call
    // tries again.
    return Failed(mysql_stmt_errno(s->h), start, StmtError(s->h));
  }
  s->params = mysql_stmt_param_count(s->h);
  s->SetupResult();
  lru_.push_front(std::move(s));
  // The key views the string inside the heap-allocated Stmt, which does not move when list nodes
  // do.
  stmts_.emplace(lru_.front()->query, lru_.begin());
  // The 129th statement pushes out the least recently used one, never the one just added at the
  // front. A Stmt* from an earlier Prepare may be destroyed here, so callers should not keep one
  // across calls.
  if (lru_.size() > kMaxCachedStatements) {
    stmts_.erase(lru_.back()->query);
    lru_.pop_back();
  }
  return lru_.front().get();
}

core::Error Conn::Execute(Stmt& s, std::span<const Arg> args) {
  // The library reads as many binds as the statement has placeholders, so a shorter list would be
  // read past its end.
  if (args.size() != s.params) {
    return core::Error::New(
        text::Sprintf("sql: expected %d arguments, got %d", s.params, args.size()));
  }
  s.param_binds.assign(args.size(), MYSQL_BIND{});
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = s.param_binds[i];
    // The binds point at the values in `args` without copying them, so `args` must stay unchanged
    // until mysql_stmt_execute returns.
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<V*>(&v);
            // Without the flag, a uint64_t above 9223372036854775807 would reach the server as a
            // negative number.
            b.is_unsigned = std::is_same_v<V, uint64_t>;
          } else if constexpr (std::is_same_v<V, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            // The length is explicit, so zero bytes inside the text are sent too.
            b.buffer_length = v.size();
          } else {
            // Sent as binary data, with no character set attached to the bytes.
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = const_cast<uint8_t*>(v.data());
            b.buffer_length = v.size();
          }
        },
        args[i].value());
  }
  if (s.params > 0 && mysql_stmt_bind_param(s.h, s.param_binds.data()) != 0) {
    Note(mysql_stmt_errno(s.h));
    return StmtError(s.h);
  }
  const auto start = core::SteadyNow();
  if (mysql_stmt_execute(s.h) != 0) {
    const unsigned code = mysql_stmt_errno(s.h);
    auto err = Failed(code, start, StmtError(s.h));
    // The server no longer knows the statement: prepare it afresh next time.
    if (code == 1243 /* ER_UNKNOWN_STMT_HANDLER */ || code == 1615 /* ER_NEED_REPREPARE */) {
      // Destroys `s`, so the code and the message were taken beforehand and nothing may touch `s`
      // afterwards.
      Evict(&s);
    }
    return err;
  }
  // A cached "SELECT *" can return another number of columns after a table change; the buffers are
  // then rebuilt before a Cursor binds them.
  if (mysql_stmt_field_count(s.h) != s.fields) s.SetupResult();
  return {};
}

core::Result<ExecResult> Conn::Run(Stmt& s, std::span<const Arg> args) {
  if (auto err = Execute(s, args)) return err;
  ExecResult r;
  // For an UPDATE this counts rows actually changed, because the connection does not ask for
  // matched rows: setting a column to the value it already has counts 0.
  r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(s.h));
  r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(s.h));
  // Rows left unread would block the connection: its next command would fail as out of sync.
  if (s.fields > 0) mysql_stmt_free_result(s.h);  // rows nobody asked for
  return r;
}

core::Error Conn::Simple(std::string_view query) {
  const auto start = core::SteadyNow();
  if (mysql_real_query(h_->m, query.data(), query.size()) != 0) {
    return Failed(mysql_errno(h_->m), start, MysqlError(h_->m));
  }
  return {};
}

core::Error Conn::Ping() {
  const auto start = core::SteadyNow();
  // With automatic reconnect switched off in Open, a dead link fails here and is not silently
  // replaced.
  if (mysql_ping(h_->m) == 0) return {};
  return Failed(mysql_errno(h_->m), start, MysqlError(h_->m));
}

core::Error Conn::Commit() {
  const auto start = core::SteadyNow();
  if (mysql_commit(h_->m) == 0) return {};
  auto err = Failed(mysql_errno(h_->m), start, MysqlError(h_->m));
  // Whatever the server made of it, this connection's transaction state is unknown now.
  broken_ = true;
  return err;
}

core::Error Conn::Rollback() {
  const auto start = core::SteadyNow();
  if (mysql_rollback(h_->m) == 0) return {};
  auto err = Failed(mysql_errno(h_->m), start, MysqlError(h_->m));
  // Set even for a server error that Note would let pass: a transaction left open would otherwise
  // be inherited by the connection's next user.
  broken_ = true;
  return err;
}

// ---- Cursor ----

Cursor::Cursor(Conn& conn, Stmt& s) : conn_(&conn), columns_(s.columns) {
  big_.resize(s.fields);
  in_big_.assign(s.fields, false);
  grow_.assign(s.fields, 0);
  if (s.fields == 0) return;  // done: no rows
  // The library takes the buffer addresses here, so they must not change until the cursor is
  // finished.
  if (mysql_stmt_bind_result(s.h, s.result_binds.data()) != 0) {
    err_ = StmtError(s.h);
    conn.Note(mysql_stmt_errno(s.h));
    mysql_stmt_free_result(s.h);
    return;
  }
  // Set only on success, so after a failed bind Active() is false and Next() returns at once.
  stmt_ = &s;
}

void Cursor::Fail(std::chrono::steady_clock::time_point start) {
  // The error is read before Finish, which frees the result and clears `stmt_`.
  err_ = conn_->Failed(mysql_stmt_errno(stmt_->h), start, StmtError(stmt_->h));
  Finish();
}

bool Cursor::Next() {
  if (!stmt_) return false;
  Stmt& s = *stmt_;
  const auto start = core::SteadyNow();
  // Rows are not stored client-side first, so this may read from the network and the connection is
  // busy until Finish. The time-out is measured for each row, not for the whole result.
  const int r = mysql_stmt_fetch(s.h);
  if (r == MYSQL_NO_DATA) {
    Finish();
    return false;
  }
  // 1 is a failure; MYSQL_DATA_TRUNCATED falls through to the loop, which fetches the cut columns
  // again.
  if (r == 1) {
    Fail(start);
    return false;
  }
  for (size_t i = 0; i < s.fields; ++i) {
    in_big_[i] = false;
    // NULL is tested first because the length says nothing for a NULL column.
    if (s.nulls[i] || s.lengths[i] <= s.bufs[i].size()) continue;
    // Truncated: fetch the whole value.
    const unsigned long len = s.lengths[i];
    big_[i].assign(len, '\0');
    MYSQL_BIND b{};
    unsigned long got = 0;
    my_bool is_null = 0, error = 0;
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = big_[i].data();
    b.buffer_length = len;
    b.length = &got;
    b.is_null = &is_null;
    b.error = &error;
    // Offset 0 reads the value again from its start, so `big_[i]` is complete by itself and not a
    // continuation of the bound buffer.
    if (mysql_stmt_fetch_column(s.h, &b, static_cast<unsigned>(i), 0) != 0) {
      Fail(start);
      return false;
    }
    big_[i].resize(std::min<unsigned long>(got, len));
    in_big_[i] = true;
    // Only noted here, since the bound buffers are in use while rows are read. Values of 100 and
    // then 5000 bytes leave 5000 for Finish to apply.
    grow_[i] = std::max<size_t>(grow_[i], std::min<size_t>(len, kMaxColumnBuffer));
  }
  has_row_ = true;
  return true;
}

std::optional<std::string_view> Cursor::Value(size_t i) const {
  if (!has_row_ || !stmt_ || i >= columns_.size()) return std::nullopt;
  if (stmt_->nulls[i]) return std::nullopt;
  if (in_big_[i]) return std::string_view(big_[i]);
  // A view into the bound buffer, valid until the following Next() or Finish(). The stored length
  // is used because the buffer is larger and holds leftovers of earlier rows.
  return std::string_view(stmt_->bufs[i].data(), stmt_->lengths[i]);
}

void Cursor::Finish() {
  has_row_ = false;
  if (!stmt_) return;
  Stmt& s = *stmt_;
  // Cleared first, so a second call, such as the destructor's after the last row, does nothing.
  stmt_ = nullptr;
  mysql_stmt_free_result(s.h);
  for (size_t i = 0; i < s.fields; ++i) {
    if (grow_[i] > s.bufs[i].size()) {
      s.bufs[i].assign(grow_[i], '\0');
      // The assign may have moved the storage, so the bind gets the new address; the next Cursor
      // on this statement hands it to the library.
      s.BindColumn(static_cast<unsigned>(i));
    }
  }
}

}  // namespace db
