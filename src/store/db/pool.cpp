// The connection pool, row cursors and transactions. Everything that calls Connector/C is in
// conn.cpp.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/clock.h"
#include "core/text.h"
#include "store/db/conn.h"
#include "store/db/driver.h"

namespace db {

const core::Error ErrNoRows = core::Error::New("sql: no rows in result set");
const core::Error ErrTxDone =
    core::Error::New("sql: transaction has already been committed or rolled back");
const core::Error ErrClosed = core::Error::New("sql: database is closed");

// The pool's lock: held for a few dozen instructions at a time, by many threads at once. A
// sleeping mutex would put a thread that finds it taken to sleep (a system call and a trip
// through the scheduler, costly on a busy machine); this one spins briefly and then yields.
// bench/db (64 threads, one UPDATE each) justifies it: in two runs of pairs beside the
// reference client, the median ratio was 0.909 and 0.873 with this lock, 0.868 and 0.852 with
// std::mutex.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0;; ++spins) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
          __builtin_ia32_pause();
        } else {
          sched_yield();
        }
      }
    }
  }
  bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

struct Pool::Impl {
  ConnectOptions options;
  mutable SpinLock mu;
  std::condition_variable_any cv;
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
    const auto now = core::SteadyNow();
    std::unique_lock lk(mu);
    bool counted = false;
    for (;;) {
      if (closed) return ErrClosed;
      if (!idle.empty() && (!fresh || !CanOpen())) {
        std::unique_ptr<Conn> c = TakeIdleLocked();
        lk.unlock();
        if (!fresh && (now - c->released < options.trust_recent || c->Alive())) return c;
        c.reset();  // dead, or making room for a fresh one
        lk.lock();
        --open;
        continue;
      }
      if (CanOpen()) {
        ++open;
        lk.unlock();
        auto c = Conn::Open(options);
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
          cv.wait_until(lk, now + max_wait, [&] { return closed || !idle.empty() || CanOpen(); });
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
    if (c->broken() || closed || (waiting == 0 && static_cast<int>(idle.size()) >= IdleLimit())) {
      --open;
      if (waiting > 0) cv.notify_one();
      lk.unlock();
      c.reset();
      return;
    }
    c->released = core::SteadyNow();
    t_hint = Hint{this, c->id(), idle.size()};
    idle.push_back(std::move(c));
    if (waiting > 0) cv.notify_one();
  }

  // The connection this thread gave back last, when it is still idle (a thread keeps to one
  // connection, as a client with a connection of its own would, which keeps the pairing of
  // client and server threads steady under load); else the most recently used one.
  std::unique_ptr<Conn> TakeIdleLocked() {
    size_t pick = idle.size() - 1;
    if (t_hint.pool == this && t_hint.index < idle.size() &&
        idle[t_hint.index]->id() == t_hint.id) {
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
  Lease(std::shared_ptr<const Pool> pool, Pool::Impl* impl, std::unique_ptr<Conn> c)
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
  std::shared_ptr<const Pool> pool_;
  Pool::Impl* impl_ = nullptr;
  std::unique_ptr<Conn> c_;
};

// ---- Rows ----

struct Rows::Impl {
  std::vector<std::string> columns;
  core::Error err;
  bool done = false;
  bool has_row = false;
  // Streaming: the cursor reads the rows off the leased connection (declared after the lease,
  // so it is destroyed first).
  Lease lease;
  std::optional<Cursor> cursor;
  // Buffered (transactions): rows read whole.
  bool buffered = false;
  std::deque<std::vector<std::optional<std::string>>> pending;
  std::vector<std::optional<std::string>> current;

  ~Impl() {
    if (!done) Finish();
  }

  std::optional<std::string_view> ValueAt(size_t i) const {
    if (!has_row) return std::nullopt;
    if (!buffered) return cursor->Value(i);
    if (i >= current.size() || !current[i]) return std::nullopt;
    return std::string_view(*current[i]);
  }

  bool Fetch() {
    if (done) return false;
    if (buffered) {
      has_row = !pending.empty();
      if (!has_row) {
        done = true;
        return false;
      }
      current = std::move(pending.front());
      pending.pop_front();
      return true;
    }
    has_row = cursor && cursor->Next();
    if (!has_row) {
      if (cursor) err = cursor->Err();
      Finish();
    }
    return has_row;
  }

  void Finish() {
    has_row = false;
    done = true;
    if (buffered) return;
    cursor.reset();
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

// A streaming cursor over the result of `s`, which has just been executed on `lease`.
Rows StartRows(Lease lease, Stmt& s) {
  auto impl = std::make_unique<Rows::Impl>();
  impl->lease = std::move(lease);
  impl->cursor.emplace(*impl->lease, s);
  impl->columns = impl->cursor->Columns();
  if (!impl->cursor->Active()) {  // no rows to read, or the result could not be bound
    impl->err = impl->cursor->Err();
    impl->Finish();
  }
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
// because the connection broke, one fresh connection is tried (not after a time-out: a server
// that does not answer would keep the fresh one waiting too).
struct Prepared {
  Lease lease;
  Stmt* stmt = nullptr;
};

core::Result<Prepared> Prepare(std::shared_ptr<const Pool> pool, Pool::Impl* impl,
                               std::string_view query) {
  for (int attempt = 0;; ++attempt) {
    auto c = impl->Acquire(attempt > 0);
    if (!c) return c.error();
    Lease l(pool, impl, std::move(*c));
    auto s = l->Prepare(query);
    if (s) return Prepared{std::move(l), *s};
    if (!l->broken() || l->timed_out() || attempt > 0) return s.error();
  }
}

}  // namespace

core::Error Pool::Ping() {
  for (int attempt = 0;; ++attempt) {
    auto c = impl_->Acquire(attempt > 0);
    if (!c) return c.error();
    Lease l({}, impl_.get(), std::move(*c));  // the caller holds the pool
    auto err = l->Ping();
    if (!err || !l->broken() || l->timed_out() || attempt > 0) return err;
  }
}

core::Result<ExecResult> Pool::ExecArgs(std::string_view query, std::span<const Arg> args) const {
  // The lease ends with this call, while the caller holds the pool.
  auto p = Prepare({}, impl_.get(), query);
  if (!p) return p.error();
  return p->lease->Run(*p->stmt, args);
}

core::Result<Rows> Pool::QueryArgs(std::string_view query, std::span<const Arg> args) const {
  auto p = Prepare(shared_from_this(), impl_.get(), query);
  if (!p) return p.error();
  if (auto err = p->lease->Execute(*p->stmt, args)) return err;
  return StartRows(std::move(p->lease), *p->stmt);
}

Row Pool::QueryRowArgs(std::string_view query, std::span<const Arg> args) const {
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
    if (lease->broken()) return core::Error::New("db: the transaction's connection is broken");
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
      if (!l->broken() || l->timed_out() || attempt > 0) return err;
      continue;
    }
    auto impl = std::make_unique<Tx::Impl>();
    impl->lease = std::move(l);
    return Tx(std::move(impl));
  }
}

core::Result<ExecResult> Tx::ExecArgs(std::string_view query, std::span<const Arg> args) const {
  if (!impl_) return ErrTxDone;
  if (auto err = impl_->Usable()) return err;
  auto s = impl_->lease->Prepare(query);
  if (!s) return s.error();
  return impl_->lease->Run(**s, args);
}

core::Result<Rows> Tx::QueryArgs(std::string_view query, std::span<const Arg> args) const {
  if (!impl_) return ErrTxDone;
  if (auto err = impl_->Usable()) return err;
  Conn& c = *impl_->lease;
  auto s = c.Prepare(query);
  if (!s) return s.error();
  if (auto err = c.Execute(**s, args)) return err;
  // The rows are read whole, so that the connection is free for the transaction's next
  // statement, and handed over in a buffered cursor.
  Cursor cursor(c, **s);
  auto impl = std::make_unique<Rows::Impl>();
  impl->columns = cursor.Columns();
  impl->buffered = true;
  while (cursor.Next()) {
    std::vector<std::optional<std::string>> row(impl->columns.size());
    for (size_t i = 0; i < row.size(); ++i) {
      if (auto v = cursor.Value(i)) row[i].emplace(*v);
    }
    impl->pending.push_back(std::move(row));
  }
  if (auto err = cursor.Err()) return err;
  return Rows(std::move(impl));
}

Row Tx::QueryRowArgs(std::string_view query, std::span<const Arg> args) const {
  auto rows = QueryArgs(query, args);
  if (!rows) return Row(rows.error());
  return FirstRow(std::move(*rows));
}

core::Error Tx::Commit() {
  if (!impl_ || impl_->done) return ErrTxDone;
  impl_->done = true;
  core::Error err = impl_->lease->broken()
                        ? core::Error::New("db: the transaction's connection is broken")
                        : impl_->lease->Commit();
  impl_->lease.Release();
  return err;
}

core::Error Tx::Rollback() {
  if (!impl_ || impl_->done) return ErrTxDone;
  impl_->done = true;
  core::Error err = impl_->lease->broken()
                        ? core::Error::New("db: the transaction's connection is broken")
                        : impl_->lease->Rollback();
  impl_->lease.Release();
  return err;
}

}  // namespace db
