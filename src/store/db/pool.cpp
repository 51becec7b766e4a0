// The connection pool, prepared statements, row cursors and transactions on MariaDB
// Connector/C.
#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/text.h"
#include "store/db/db.h"

namespace db {

const core::Error ErrNoRows = core::Error::New("sql: no rows in result set");
const core::Error ErrTxDone =
    core::Error::New("sql: transaction has already been committed or rolled back");
const core::Error ErrClosed = core::Error::New("sql: database is closed");

namespace {

// Statements kept prepared per connection. The server bounds prepared statements across all
// connections (max_prepared_stmt_count, 16382 by default); 128 x a few hundred connections stays
// under it, and the service uses a few dozen distinct statements.
constexpr size_t kMaxCachedStatements = 128;
// First buffer size of a result column; longer values are fetched again at their length, and
// the buffer grows (up to kMaxColumnBuffer) for the statement's later rows.
constexpr size_t kInitialColumnBuffer = 64;
constexpr size_t kMaxColumnBuffer = 64 * 1024;

std::once_flag g_library_once;

void LibraryInit() {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool IsConnectionError(unsigned code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR; }

core::Error ErrorOf(unsigned code, const char* state, const char* message) {
  return core::Error::New(text::Sprintf("Error %d (%s): %s", code, state, message));
}

core::Error MysqlError(MYSQL* m) {
  return ErrorOf(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

core::Error StmtError(MYSQL_STMT* h) {
  return ErrorOf(mysql_stmt_errno(h), mysql_stmt_sqlstate(h), mysql_stmt_error(h));
}

// Keep-alive probes notice a peer that vanished without closing (a cut cable, a dead host), so a
// statement waiting on it fails within about a minute instead of never.
void TuneSocket(int fd) {
  if (fd < 0) return;
  // The connect time-out leaves the socket non-blocking, which turns every read into recv,
  // EAGAIN, poll and recv again. Statements have no time-out, so block in recv instead.
  if (const int flags = fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) {
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned user_timeout_ms = 60000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// One prepared statement with its bind buffers.
struct Stmt {
  MYSQL_STMT* h = nullptr;
  std::string query;
  unsigned params = 0;
  unsigned fields = 0;
  std::vector<std::string> columns;
  std::vector<MYSQL_BIND> param_binds;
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
    fields = mysql_stmt_field_count(h);
    columns.clear();
    if (fields > 0) {
      if (MYSQL_RES* md = mysql_stmt_result_metadata(h)) {
        for (unsigned i = 0; i < fields; ++i)
          columns.emplace_back(mysql_fetch_field_direct(md, i)->name);
        mysql_free_result(md);
      }
    }
    bufs.assign(fields, std::string(kInitialColumnBuffer, '\0'));
    lengths.assign(fields, 0);
    nulls.assign(fields, 0);
    errors.assign(fields, 0);
    result_binds.assign(fields, MYSQL_BIND{});
    for (unsigned i = 0; i < fields; ++i) BindColumn(i);
  }

  void BindColumn(unsigned i) {
    MYSQL_BIND& b = result_binds[i];
    b = MYSQL_BIND{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
  }
};

// One server connection and its statement cache (most recently used first).
struct Conn {
  MYSQL* m = nullptr;
  uint64_t id = NextId();  // unique in the process
  std::list<std::unique_ptr<Stmt>> lru;
  std::unordered_map<std::string_view, std::list<std::unique_ptr<Stmt>>::iterator> stmts;
  bool broken = false;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    stmts.clear();
    lru.clear();  // closes the statements while the connection is still there
    if (m) mysql_close(m);
  }

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // Marks the connection broken when `code` says the link itself failed.
  void Note(unsigned code) {
    if (IsConnectionError(code)) broken = true;
  }

  // True when nothing has arrived on the idle connection: a server that restarted, timed the
  // connection out or was cut off has closed it (or written an error), which poll reports.
  bool Alive() const {
    const int fd = static_cast<int>(mysql_get_socket(m));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0;
  }

  void Evict(Stmt* s) {
    auto it = stmts.find(s->query);
    if (it == stmts.end()) return;
    auto pos = it->second;
    stmts.erase(it);
    lru.erase(pos);
  }

  // The cached statement for `query`, prepared now when not cached.
  core::Result<Stmt*> Prepare(std::string_view query) {
    if (auto it = stmts.find(query); it != stmts.end()) {
      lru.splice(lru.begin(), lru, it->second);
      return lru.front().get();
    }
    auto s = std::make_unique<Stmt>();
    s->query.assign(query);
    s->h = mysql_stmt_init(m);
    if (!s->h) {
      Note(mysql_errno(m));
      return MysqlError(m);
    }
    if (mysql_stmt_prepare(s->h, s->query.data(), s->query.size()) != 0) {
      Note(mysql_stmt_errno(s->h));
      return StmtError(s->h);
    }
    s->params = mysql_stmt_param_count(s->h);
    s->SetupResult();
    lru.push_front(std::move(s));
    stmts.emplace(lru.front()->query, lru.begin());
    if (lru.size() > kMaxCachedStatements) {
      stmts.erase(lru.back()->query);
      lru.pop_back();
    }
    return lru.front().get();
  }

  // Binds `args` and executes; the result (if any) is then ready to fetch.
  core::Error Execute(Stmt& s, std::span<const Arg> args) {
    if (args.size() != s.params) {
      return core::Error::New(
          text::Sprintf("sql: expected %d arguments, got %d", s.params, args.size()));
    }
    s.param_binds.assign(args.size(), MYSQL_BIND{});
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = s.param_binds[i];
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = const_cast<V*>(&v);
              b.is_unsigned = std::is_same_v<V, uint64_t>;
            } else if constexpr (std::is_same_v<V, double>) {
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = const_cast<double*>(&v);
            } else if constexpr (std::is_same_v<V, std::string>) {
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(v.data());
              b.buffer_length = v.size();
            } else {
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
    if (mysql_stmt_execute(s.h) != 0) {
      const unsigned code = mysql_stmt_errno(s.h);
      auto err = StmtError(s.h);
      Note(code);
      // The server no longer knows the statement: prepare it afresh next time.
      if (code == 1243 /* ER_UNKNOWN_STMT_HANDLER */ || code == 1615 /* ER_NEED_REPREPARE */) {
        Evict(&s);
      }
      return err;
    }
    if (mysql_stmt_field_count(s.h) != s.fields) s.SetupResult();
    return {};
  }

  core::Result<ExecResult> Run(Stmt& s, std::span<const Arg> args) {
    if (auto err = Execute(s, args)) return err;
    ExecResult r;
    r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(s.h));
    r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(s.h));
    if (s.fields > 0) mysql_stmt_free_result(s.h);  // rows nobody asked for
    return r;
  }

  core::Error Simple(std::string_view query) {
    if (mysql_real_query(m, query.data(), query.size()) != 0) {
      Note(mysql_errno(m));
      return MysqlError(m);
    }
    return {};
  }
};

namespace {

core::Result<std::unique_ptr<Conn>> Connect(const ConnectOptions& o) {
  LibraryInit();
  auto c = std::make_unique<Conn>();
  c->m = mysql_init(nullptr);
  if (!c->m) return core::Error::New("db: out of memory");
  unsigned timeout = static_cast<unsigned>(o.connect_timeout.count());
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" too goes over TCP, never the socket
  unsigned local_infile = 0;
  my_bool reconnect = 0;  // a silent reconnect would lose session state; the pool reconnects
  mysql_optionsv(c->m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(c->m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(c->m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_optionsv(c->m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(c->m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(c->m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), o.port, nullptr, 0)) {
    return MysqlError(c->m);
  }
  TuneSocket(static_cast<int>(mysql_get_socket(c->m)));
  return c;
}

}  // namespace

struct Pool::Impl {
  ConnectOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
  int open = 0;
  int max_open = 0;  // 0: no limit
  int max_idle = kDefaultMaxIdle;
  int waiting = 0;
  int64_t wait_count = 0;
  std::chrono::milliseconds max_wait = kDefaultMaxWait;
  bool closed = false;

  int IdleLimit() const { return max_open > 0 ? std::min(max_idle, max_open) : max_idle; }
  bool CanOpen() const { return max_open <= 0 || open < max_open; }

  // Removes idle connections beyond the limit; the caller closes them outside the lock.
  std::vector<std::unique_ptr<Conn>> TrimLocked() {
    std::vector<std::unique_ptr<Conn>> out;
    while (static_cast<int>(idle.size()) > IdleLimit()) {
      out.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
      --open;
    }
    return out;
  }

  // A connection: a live idle one unless `fresh`, else a new one; at the open maximum, waits.
  core::Result<std::unique_ptr<Conn>> Acquire(bool fresh) {
    std::unique_lock lk(mu);
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    bool counted = false;
    for (;;) {
      if (closed) return ErrClosed;
      if (!idle.empty() && (!fresh || !CanOpen())) {
        std::unique_ptr<Conn> c = TakeIdleLocked();
        lk.unlock();
        if (!fresh && c->Alive()) return c;
        c.reset();  // dead, or making room for a fresh one
        lk.lock();
        --open;
        continue;
      }
      if (CanOpen()) {
        ++open;
        lk.unlock();
        auto c = Connect(options);
        if (!c) {
          lk.lock();
          --open;
          cv.notify_one();
        }
        return c;
      }
      if (!counted) {
        ++wait_count;
        counted = true;
      }
      ++waiting;
      const bool ready =
          cv.wait_until(lk, deadline, [&] { return closed || !idle.empty() || CanOpen(); });
      --waiting;
      if (!ready) {
        return core::Error::New(
            text::Sprintf("db: no free connection after waiting %dms (%d open, the maximum)",
                          max_wait.count(), open));
      }
    }
  }

  // Takes a connection back: kept idle when sound and within the limit (or when someone waits
  // for it), closed otherwise.
  void Release(std::unique_ptr<Conn> c) {
    if (!c) return;
    std::unique_lock lk(mu);
    if (c->broken || closed || (waiting == 0 && static_cast<int>(idle.size()) >= IdleLimit())) {
      --open;
      cv.notify_one();
      lk.unlock();
      c.reset();
      return;
    }
    t_hint = Hint{this, c->id, idle.size()};
    idle.push_back(std::move(c));
    cv.notify_one();
  }

  // The connection this thread gave back last, when it is still idle (a thread keeps to one
  // connection, as a client with a connection of its own would, which keeps the pairing of
  // client and server threads steady under load); else the most recently used one.
  std::unique_ptr<Conn> TakeIdleLocked() {
    size_t pick = idle.size() - 1;
    if (t_hint.pool == this && t_hint.index < idle.size() && idle[t_hint.index]->id == t_hint.id) {
      pick = t_hint.index;
    }
    std::swap(idle[pick], idle.back());
    std::unique_ptr<Conn> c = std::move(idle.back());
    idle.pop_back();
    return c;
  }

  struct Hint {
    const Impl* pool = nullptr;
    uint64_t id = 0;
    size_t index = 0;
  };
  static thread_local Hint t_hint;
};

thread_local Pool::Impl::Hint Pool::Impl::t_hint;

// A connection taken from the pool, given back on destruction.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, Pool::Impl* impl, std::unique_ptr<Conn> c)
      : pool_(std::move(pool)), impl_(impl), c_(std::move(c)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = std::move(o.pool_);
      impl_ = o.impl_;
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Lease() { Release(); }
  Conn* operator->() const { return c_.get(); }
  Conn& operator*() const { return *c_; }
  explicit operator bool() const { return c_ != nullptr; }
  void Release() {
    if (c_) impl_->Release(std::move(c_));
    pool_.reset();
  }

 private:
  std::shared_ptr<Pool> pool_;
  Pool::Impl* impl_ = nullptr;
  std::unique_ptr<Conn> c_;
};

// ---- Rows ----

struct Rows::Impl {
  std::vector<std::string> columns;
  core::Error err;
  bool done = false;
  // Streaming: the statement's buffers hold the current row.
  Lease lease;
  Stmt* stmt = nullptr;
  std::vector<std::string> big;  // values longer than their column buffer
  std::vector<bool> in_big;
  std::vector<size_t> grow;  // wanted buffer sizes for the statement's next execution
  // Buffered (transactions): rows read whole.
  bool buffered = false;
  std::deque<std::vector<std::optional<std::string>>> pending;
  std::vector<std::optional<std::string>> current;
  bool has_row = false;

  ~Impl() {
    if (!done) Finish();
  }

  std::optional<std::string_view> ValueAt(size_t i) const {
    if (!has_row || i >= columns.size()) return std::nullopt;
    if (buffered) {
      if (!current[i]) return std::nullopt;
      return std::string_view(*current[i]);
    }
    if (stmt->nulls[i]) return std::nullopt;
    if (in_big[i]) return std::string_view(big[i]);
    return std::string_view(stmt->bufs[i].data(), stmt->lengths[i]);
  }

  bool Fetch() {
    if (done) return false;
    if (buffered) {
      if (pending.empty()) {
        has_row = false;
        done = true;
        return false;
      }
      current = std::move(pending.front());
      pending.pop_front();
      has_row = true;
      return true;
    }
    const int r = mysql_stmt_fetch(stmt->h);
    if (r == MYSQL_NO_DATA) {
      Finish();
      return false;
    }
    if (r == 1) {
      err = StmtError(stmt->h);
      lease->Note(mysql_stmt_errno(stmt->h));
      Finish();
      return false;
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      in_big[i] = false;
      if (stmt->nulls[i] || stmt->lengths[i] <= stmt->bufs[i].size()) continue;
      // Truncated: fetch the whole value.
      const unsigned long len = stmt->lengths[i];
      big[i].assign(len, '\0');
      MYSQL_BIND b{};
      unsigned long got = 0;
      my_bool is_null = 0, error = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = big[i].data();
      b.buffer_length = len;
      b.length = &got;
      b.is_null = &is_null;
      b.error = &error;
      if (mysql_stmt_fetch_column(stmt->h, &b, static_cast<unsigned>(i), 0) != 0) {
        err = StmtError(stmt->h);
        lease->Note(mysql_stmt_errno(stmt->h));
        Finish();
        return false;
      }
      big[i].resize(std::min<unsigned long>(got, len));
      in_big[i] = true;
      grow[i] = std::max<size_t>(grow[i], std::min<size_t>(len, kMaxColumnBuffer));
    }
    has_row = true;
    return true;
  }

  void Finish() {
    has_row = false;
    done = true;
    if (buffered || !stmt) return;
    mysql_stmt_free_result(stmt->h);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (grow[i] > stmt->bufs[i].size()) {
        stmt->bufs[i].assign(grow[i], '\0');
        stmt->BindColumn(static_cast<unsigned>(i));
      }
    }
    stmt = nullptr;
    lease.Release();
  }
};

Rows::Rows() : impl_(std::make_unique<Impl>()) { impl_->done = true; }
Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() { Close(); }

bool Rows::Next() { return impl_ && impl_->Fetch(); }
core::Error Rows::Err() const { return impl_ ? impl_->err : core::Error{}; }
const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> kNone;
  return impl_ ? impl_->columns : kNone;
}
std::optional<std::string_view> Rows::Value(size_t i) const {
  return impl_ ? impl_->ValueAt(i) : std::nullopt;
}
void Rows::Close() {
  if (impl_ && !impl_->done) impl_->Finish();
}

namespace {

core::Error ScanValues(const std::vector<std::string>& columns,
                       const std::function<std::optional<std::string_view>(size_t)>& value,
                       std::span<const Dest> dest) {
  if (dest.size() != columns.size()) {
    return core::Error::New(text::Sprintf("sql: expected %d destination arguments in Scan, not %d",
                                          columns.size(), dest.size()));
  }
  for (size_t i = 0; i < dest.size(); ++i) {
    if (auto err = dest[i].Assign(value(i))) {
      return core::Error::New(text::Sprintf("sql: Scan error on column index %d, name %q: %s", i,
                                            columns[i], err.Text()));
    }
  }
  return {};
}

}  // namespace

core::Error Rows::ScanList(std::span<const Dest> dest) {
  if (!impl_ || !impl_->has_row) return core::Error::New("sql: Scan called without calling Next");
  return ScanValues(
      impl_->columns, [&](size_t i) { return impl_->ValueAt(i); }, dest);
}

core::Error Row::ScanList(std::span<const Dest> dest) const {
  if (err_) return err_;
  return ScanValues(
      columns_,
      [&](size_t i) -> std::optional<std::string_view> {
        if (!values_[i]) return std::nullopt;
        return std::string_view(*values_[i]);
      },
      dest);
}

namespace {

// Starts a streaming cursor over the result of `s`, which has just been executed on `lease`.
Rows StartRows(Lease lease, Stmt* s) {
  auto impl = std::make_unique<Rows::Impl>();
  impl->columns = s->columns;
  impl->big.resize(s->fields);
  impl->in_big.assign(s->fields, false);
  impl->grow.assign(s->fields, 0);
  if (s->fields == 0) {
    impl->done = true;
    return Rows(std::move(impl));
  }
  if (mysql_stmt_bind_result(s->h, s->result_binds.data()) != 0) {
    impl->err = StmtError(s->h);
    lease->Note(mysql_stmt_errno(s->h));
    mysql_stmt_free_result(s->h);
    impl->done = true;
    return Rows(std::move(impl));
  }
  impl->stmt = s;
  impl->lease = std::move(lease);
  return Rows(std::move(impl));
}

// The first row of a cursor, then closes it.
Row FirstRow(Rows rows) {
  if (!rows.Next()) {
    if (auto err = rows.Err()) return Row(err);
    return Row(ErrNoRows);
  }
  std::vector<std::optional<std::string>> values(rows.Columns().size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto v = rows.Value(i)) values[i] = std::string(*v);
  }
  std::vector<std::string> columns = rows.Columns();
  rows.Close();
  return Row(std::move(columns), std::move(values));
}

}  // namespace

// ---- Pool ----

Pool::Pool(ConnectOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
Pool::~Pool() = default;

std::shared_ptr<Pool> Pool::Open(ConnectOptions options) {
  LibraryInit();
  return std::shared_ptr<Pool>(new Pool(std::move(options)));
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(impl_->mu);
    impl_->max_idle = n <= 0 ? kDefaultMaxIdle : n;
    drop = impl_->TrimLocked();
  }
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(impl_->mu);
    impl_->max_open = n <= 0 ? 0 : n;
    drop = impl_->TrimLocked();
    impl_->cv.notify_all();
  }
}

void Pool::SetMaxWait(std::chrono::milliseconds wait) {
  std::lock_guard lk(impl_->mu);
  impl_->max_wait = wait;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->open -= static_cast<int>(impl_->idle.size());
    drop = std::move(impl_->idle);
    impl_->idle.clear();
    impl_->cv.notify_all();
  }
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(impl_->mu);
  return PoolStats{impl_->open, static_cast<int>(impl_->idle.size()), impl_->waiting,
                   impl_->wait_count};
}

namespace {

// A connection with `query` prepared on it. Preparing has no effect on data, so when it fails
// because the connection broke, one fresh connection is tried.
core::Error Prepared(const std::shared_ptr<Pool>& pool, Pool::Impl* impl, std::string_view query,
                     Lease& lease, Stmt*& stmt) {
  for (int attempt = 0;; ++attempt) {
    auto c = impl->Acquire(attempt > 0);
    if (!c) return c.error();
    Lease l(pool, impl, std::move(*c));
    auto s = l->Prepare(query);
    if (s) {
      lease = std::move(l);
      stmt = *s;
      return {};
    }
    if (!l->broken || attempt > 0) return s.error();
  }
}

}  // namespace

core::Error Pool::Ping() {
  for (int attempt = 0;; ++attempt) {
    auto c = impl_->Acquire(attempt > 0);
    if (!c) return c.error();
    Lease l(shared_from_this(), impl_.get(), std::move(*c));
    if (mysql_ping(l->m) == 0) return {};
    l->Note(mysql_errno(l->m));
    auto err = MysqlError(l->m);
    if (!l->broken || attempt > 0) return err;
  }
}

core::Result<ExecResult> Pool::ExecArgs(std::string_view query, std::span<const Arg> args) {
  Lease lease;
  Stmt* s = nullptr;
  if (auto err = Prepared(shared_from_this(), impl_.get(), query, lease, s)) return err;
  return lease->Run(*s, args);
}

core::Result<Rows> Pool::QueryArgs(std::string_view query, std::span<const Arg> args) {
  Lease lease;
  Stmt* s = nullptr;
  if (auto err = Prepared(shared_from_this(), impl_.get(), query, lease, s)) return err;
  if (auto err = lease->Execute(*s, args)) return err;
  return StartRows(std::move(lease), s);
}

Row Pool::QueryRowArgs(std::string_view query, std::span<const Arg> args) {
  auto rows = QueryArgs(query, args);
  if (!rows) return Row(rows.error());
  return FirstRow(std::move(*rows));
}

// ---- Tx ----

struct Tx::Impl {
  Lease lease;
  bool done = false;

  core::Error Usable() const {
    if (done) return ErrTxDone;
    if (lease->broken) return core::Error::New("db: the transaction's connection is broken");
    return {};
  }
};

Tx::Tx() = default;
Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (impl_ && !impl_->done) (void)Rollback();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Tx::~Tx() {
  if (impl_ && !impl_->done) (void)Rollback();
}

core::Result<Tx> Pool::Begin() {
  for (int attempt = 0;; ++attempt) {
    auto c = impl_->Acquire(attempt > 0);
    if (!c) return c.error();
    Lease l(shared_from_this(), impl_.get(), std::move(*c));
    if (auto err = l->Simple("START TRANSACTION")) {
      if (!l->broken || attempt > 0) return err;
      continue;
    }
    auto impl = std::make_unique<Tx::Impl>();
    impl->lease = std::move(l);
    return Tx(std::move(impl));
  }
}

core::Result<ExecResult> Tx::ExecArgs(std::string_view query, std::span<const Arg> args) {
  if (!impl_) return ErrTxDone;
  if (auto err = impl_->Usable()) return err;
  auto s = impl_->lease->Prepare(query);
  if (!s) return s.error();
  return impl_->lease->Run(**s, args);
}

core::Result<Rows> Tx::QueryArgs(std::string_view query, std::span<const Arg> args) {
  if (!impl_) return ErrTxDone;
  if (auto err = impl_->Usable()) return err;
  Conn& c = *impl_->lease;
  auto s = c.Prepare(query);
  if (!s) return s.error();
  if (auto err = c.Execute(**s, args)) return err;
  // Read the rows whole through a cursor that borrows the connection, then hand them over.
  Stmt* st = *s;
  auto impl = std::make_unique<Rows::Impl>();
  impl->columns = st->columns;
  impl->buffered = true;
  if (st->fields > 0) {
    if (mysql_stmt_bind_result(st->h, st->result_binds.data()) != 0) {
      c.Note(mysql_stmt_errno(st->h));
      auto err = StmtError(st->h);
      mysql_stmt_free_result(st->h);
      return err;
    }
    for (;;) {
      const int r = mysql_stmt_fetch(st->h);
      if (r == MYSQL_NO_DATA) break;
      if (r == 1) {
        c.Note(mysql_stmt_errno(st->h));
        auto err = StmtError(st->h);
        mysql_stmt_free_result(st->h);
        return err;
      }
      std::vector<std::optional<std::string>> row(st->fields);
      for (unsigned i = 0; i < st->fields; ++i) {
        if (st->nulls[i]) continue;
        if (st->lengths[i] <= st->bufs[i].size()) {
          row[i].emplace(st->bufs[i].data(), st->lengths[i]);
          continue;
        }
        std::string v(st->lengths[i], '\0');
        MYSQL_BIND b{};
        unsigned long got = 0;
        my_bool is_null = 0, error = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = v.data();
        b.buffer_length = v.size();
        b.length = &got;
        b.is_null = &is_null;
        b.error = &error;
        if (mysql_stmt_fetch_column(st->h, &b, i, 0) != 0) {
          c.Note(mysql_stmt_errno(st->h));
          auto err = StmtError(st->h);
          mysql_stmt_free_result(st->h);
          return err;
        }
        v.resize(std::min<size_t>(got, v.size()));
        row[i] = std::move(v);
      }
      impl->pending.push_back(std::move(row));
    }
    mysql_stmt_free_result(st->h);
  }
  return Rows(std::move(impl));
}

Row Tx::QueryRowArgs(std::string_view query, std::span<const Arg> args) {
  auto rows = QueryArgs(query, args);
  if (!rows) return Row(rows.error());
  return FirstRow(std::move(*rows));
}

core::Error Tx::Commit() {
  if (!impl_ || impl_->done) return ErrTxDone;
  impl_->done = true;
  core::Error err;
  if (impl_->lease->broken) {
    err = core::Error::New("db: the transaction's connection is broken");
  } else if (mysql_commit(impl_->lease->m) != 0) {
    err = MysqlError(impl_->lease->m);
    // Whatever the server made of it, this connection's transaction state is unknown now.
    impl_->lease->broken = true;
  }
  impl_->lease.Release();
  return err;
}

core::Error Tx::Rollback() {
  if (!impl_ || impl_->done) return ErrTxDone;
  impl_->done = true;
  core::Error err;
  if (impl_->lease->broken) {
    err = core::Error::New("db: the transaction's connection is broken");
  } else if (mysql_rollback(impl_->lease->m) != 0) {
    err = MysqlError(impl_->lease->m);
    impl_->lease->broken = true;
  }
  impl_->lease.Release();
  return err;
}

}  // namespace db
