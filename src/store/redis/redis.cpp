// Redis connections on hiredis.
#include "store/redis/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/logs.h"
#include "core/process_wide.h"
#include "core/text.h"

namespace redis {

namespace {

// Splits whole seconds from the rest, since tv_usec must stay below one million: 1500 ms becomes 1
// s and 500000 us, and 3000 ms becomes 3 s and 0 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// hiredis writes with write(2), so a server that closed the connection would raise SIGPIPE.
// A thread that talks to Redis blocks it once, for good (a mask swapped around each command cost
// four system calls), and takes back the one a failed exchange raised.
void BlockSigpipe() {
  thread_local const bool blocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  }();
  (void)blocked;
}

// Must run on the thread whose write failed, after BlockSigpipe. It consumes a pending SIGPIPE so
// that none stays queued to be delivered if the signal is ever unblocked; when none is pending it
// returns at once.
void TakeSigpipe() {
  sigset_t set, pending;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
  // A zero time-out makes sigtimedwait poll rather than sleep, should the signal be gone by now;
  // only an interrupted call is repeated.
  const timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

// Deep-copies a hiredis reply, recursing into arrays, so the caller may free the original straight
// away. Strings are copied by length and keep any zero bytes inside them.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // Nil lands here, and so does any reply type without a case above.
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// The argument vectors of hiredis for a command, inline for the usual few arguments.
class Argv {
 public:
  // Stores only pointers and lengths into `args`, so the strings must outlive the Argv and each
  // call that uses it. SADD with a key and 6 members makes 8 arguments and stays inline; a seventh
  // member makes 9 and moves both arrays to the heap.
  template <typename Args>
  explicit Argv(const Args& args) : n_(args.size()) {
    if (n_ > kInline) {
      heap_v_.resize(n_);
      heap_lens_.resize(n_);
    }
    const char** v = this->v();
    size_t* lens = n_ > kInline ? heap_lens_.data() : lens_;
    size_t i = 0;
    for (const auto& a : args) {
      v[i] = a.data();
      lens[i] = a.size();
      ++i;
    }
  }
  int count() const { return static_cast<int>(n_); }
  // The array is chosen on each call instead of being kept as a pointer, because Argv is passed by
  // value: a stored pointer to v_ would still point into the object it was copied from.
  const char** v() { return n_ > kInline ? heap_v_.data() : v_; }
  const size_t* lens() const { return n_ > kInline ? heap_lens_.data() : lens_; }

 private:
  static constexpr size_t kInline = 8;
  size_t n_;
  const char* v_[kInline];
  size_t lens_[kInline];
  std::vector<const char*> heap_v_;
  std::vector<size_t> heap_lens_;
};

// One connection, owned by a single caller at a time or by the idle list. Its replies arrive in
// the order of its commands, so `owed` must be settled before another exchange, or that exchange
// would read an older command's reply.
struct Conn {
  redisContext* c = nullptr;
  // What each command sent by Send and not yet answered was, oldest first, for the log.
  std::vector<std::string> owed;
  ~Conn() {
    if (c) redisFree(c);
  }
  // Meaningful only after Settle: a reply still owed would make the socket readable and look like
  // a closed connection. The zero time-out means it never waits.
  bool Alive() const {
    pollfd p{c->fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0;  // a server that closed the connection (or wrote to it unasked) is done with it
  }
};

bool SplitAddr(const std::string& addr, std::string& host, int& port) {
  port = 6379;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    host = addr;
  } else {
    host = addr.substr(0, colon);
    const std::string_view p = std::string_view(addr).substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The end check refuses trailing characters as in "6380x"; an empty port as in "cache:" fails
    // in from_chars itself.
    if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  return true;
}

}  // namespace

// The pool. `mu` guards `idle` and `open`; the options, host and port are set by the constructor
// and only read afterwards. `open` counts idle, busy and still connecting connections and never
// exceeds pool_size. Network calls are made without `mu`, on a connection that has been taken out
// of `idle`.
struct RedisClient::Impl {
  Options o;
  std::string host;
  int port = 6379;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;

  // The error of a failed exchange on `c`: a time-out is named as one.
  core::Error IoError(const Conn& c, std::chrono::milliseconds limit) const {
    // Compares the text hiredis saved rather than errno, which TakeSigpipe may have changed since.
    // `limit` only goes into the message; the socket's own time-out is set in Connect.
    if (c.c->err == REDIS_ERR_IO && std::strcmp(c.c->errstr, std::strerror(EAGAIN)) == 0) {
      return core::Error::New(text::Sprintf("redis: i/o timeout: no answer from %s within %dms",
                                            o.addr, limit.count()));
    }
    if (c.c->err == REDIS_ERR_EOF) {
      return core::Error::New(text::Sprintf("redis: %s closed the connection", o.addr));
    }
    return core::Error::New(text::Sprintf("redis: %s: %s", o.addr, c.c->errstr));
  }

  // One exchange on `c`; a null result means the connection failed (error in `err`).
  core::Result<Reply> Exchange(Conn& c, Argv argv, std::chrono::milliseconds limit) const {
    BlockSigpipe();
    // An error reply is still a non-null result, returned as kError: the connection stays usable
    // and the caller decides what the error means.
    auto* r = static_cast<redisReply*>(redisCommandArgv(c.c, argv.count(), argv.v(), argv.lens()));
    if (!r) {
      TakeSigpipe();
      return IoError(c, limit);
    }
    Reply out = Convert(r);
    freeReplyObject(r);
    return out;
  }

  // Writes one command on `c` without reading its reply, which Settle reads.
  core::Error Write(Conn& c, Argv argv, std::string what) const {
    BlockSigpipe();
    int done = 0;
    // This copies the command into the output buffer of hiredis, so the argument strings are no
    // longer needed once it returns.
    if (redisAppendCommandArgv(c.c, argv.count(), argv.v(), argv.lens()) != REDIS_OK) {
      return IoError(c, o.read_timeout);
    }
    while (!done) {
      // One call may write just part of the buffer; `done` turns non-zero once it is empty.
      if (redisBufferWrite(c.c, &done) != REDIS_OK) {
        TakeSigpipe();
        return IoError(c, o.read_timeout);
      }
    }
    // Recorded only after the whole command is written, so each entry of `owed` stands for one
    // reply to read. A partly written command leaves no entry, and Send has its connection closed.
    c.owed.push_back(std::move(what));
    return {};
  }

  // Reads the replies owed on `c`, logging the commands that failed; false when the connection
  // failed.
  bool Settle(Conn& c) const {
    for (size_t i = 0; i < c.owed.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c.c, &raw) != REDIS_OK || !raw) {
        const core::Error err = IoError(c, o.read_timeout);
        // No later reply can be read either, so this command and all those after it are logged
        // with the same error. `owed` is left as it is, since the caller drops the connection.
        for (; i < c.owed.size(); ++i) logs::Errorf("redis: %s: %v", c.owed[i], err);
        return false;
      }
      auto* r = static_cast<redisReply*>(raw);
      if (r->type == REDIS_REPLY_ERROR) {
        logs::Errorf("redis: %s: %s", c.owed[i], std::string_view(r->str, r->len));
      }
      freeReplyObject(r);
    }
    c.owed.clear();
    return true;
  }

  // Dials and prepares a connection without touching the pool: Acquire has already counted it in
  // `open` and takes the count back on failure. An early return frees the context through `conn`.
  core::Result<std::unique_ptr<Conn>> Connect() const {
    auto conn = std::make_unique<Conn>();
    const timeval dial = ToTimeval(RedisClient::kConnectTimeout);
    conn->c = redisConnectWithTimeout(host.c_str(), port, dial);
    if (!conn->c) return core::Error::New("redis: out of memory");
    if (conn->c->err) {
      return core::Error::New(text::Sprintf("redis: dial %s: %s", o.addr, conn->c->errstr));
    }
    // Handshake under the connect time-out, then commands under the read time-out.
    redisSetTimeout(conn->c, dial);
    redisEnableKeepAlive(conn->c);
    auto step = [&](std::initializer_list<std::string_view> cmd) -> core::Error {
      auto r = Exchange(*conn, Argv(cmd), RedisClient::kConnectTimeout);
      if (!r) return r.error();
      if (r->type == Reply::Type::kError) return core::Error::New(r->str);
      return {};
    };
    // AUTH comes before SELECT because a server that requires a password refuses other commands
    // until then. Database 0 is where a new connection starts, so it needs no SELECT.
    if (!o.password.empty()) {
      if (auto err = step({"AUTH", o.password})) return err;
    }
    if (o.db != 0) {
      const std::string db = std::to_string(o.db);
      if (auto err = step({"SELECT", db})) return err;
    }
    redisSetTimeout(conn->c, ToTimeval(o.read_timeout));
    return conn;
  }

  // Hands out an idle connection, else makes one if there is room, else waits. The caller must
  // give the result back through Release exactly once, or its place in the pool is lost.
  core::Result<std::unique_ptr<Conn>> Acquire() {
    std::unique_lock lk(mu);
    // Fixed once, before the loop, so a wake-up that loses the connection to another thread does
    // not extend the wait. With the default read time-out it is 3 s + 1 s = 4 s.
    const auto deadline = core::SteadyNow() + o.read_timeout + kExtraPoolWait;
    for (;;) {
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        // Settle may block on the network, so the lock is dropped. The connection is still counted
        // in `open`, which keeps the limit intact meanwhile.
        lk.unlock();
        const bool usable = Settle(*c) && c->Alive();
        if (!usable) c.reset();
        lk.lock();
        if (usable) return c;
        --open;
      }
      if (open < o.pool_size) {
        // The place is reserved before unlocking. With pool_size 10 and 9 open, the count becomes
        // 10 at once, and a second caller waits instead of dialling an eleventh.
        ++open;
        lk.unlock();
        auto c = Connect();
        if (!c) {
          lk.lock();
          --open;
          // The place is free again, so one waiter is woken to try its own connect.
          cv.notify_one();
        }
        return c;
      }
      if (!core::WaitUntil(cv, lk, deadline, [&] { return !idle.empty() || open < o.pool_size; })) {
        return core::Error::New(
            text::Sprintf("redis: connection pool timeout: all %d connections busy", o.pool_size));
      }
    }
  }

  // A connection for the command `argv`, or why it cannot be sent.
  core::Result<std::unique_ptr<Conn>> ForCommand(const Argv& argv);
  core::Result<Reply> Do(Argv argv);

  // Ends what Acquire began. A broken connection gives up its place, letting a waiter dial a new
  // one, and is closed after unlocking; a good one goes to the back of `idle`, from where Acquire
  // takes first.
  void Release(std::unique_ptr<Conn> c, bool broken) {
    std::unique_lock lk(mu);
    if (broken) {
      --open;
      cv.notify_one();
      lk.unlock();
      c.reset();
      return;
    }
    idle.push_back(std::move(c));
    cv.notify_one();
  }
};

RedisClient::RedisClient(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // Defaults are filled in before the copy to `impl_`, so options() reports the values in effect.
  // Nothing connects here.
  if (options_.pool_size <= 0) options_.pool_size = kDefaultPoolSize;
  if (options_.read_timeout <= std::chrono::milliseconds::zero()) {
    options_.read_timeout = kDefaultReadTimeout;
  }
  impl_->o = options_;
  // An empty host marks an unusable address, and ForCommand then refuses every command. SplitAddr
  // never leaves it empty on success.
  if (!SplitAddr(options_.addr, impl_->host, impl_->port)) impl_->host.clear();
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
RedisClient::~RedisClient() = default;

int RedisClient::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open;
}

core::Result<std::unique_ptr<Conn>> RedisClient::Impl::ForCommand(const Argv& argv) {
  if (argv.count() == 0) return core::Error::New("redis: empty command");
  if (host.empty()) {
    return core::Error::New(text::Sprintf("redis: %q is not a host:port address", o.addr));
  }
  return Acquire();
}

core::Result<Reply> RedisClient::Impl::Do(Argv argv) {
  auto c = ForCommand(argv);
  if (!c) return c.error();
  auto r = Exchange(**c, std::move(argv), o.read_timeout);
  // A failed exchange leaves the connection in an unknown state (a late reply may still come).
  Release(std::move(*c), !r.has_value());
  if (!r) return r.error();
  // Checked after Release: an error reply says nothing against the connection, which is already
  // back in the pool.
  if (r->type == Reply::Type::kError) return core::Error::New(r->str);
  return r;
}

core::Result<Reply> RedisClient::Do(std::span<const std::string> args) {
  return impl_->Do(Argv(args));
}

core::Result<Reply> RedisClient::Do(std::initializer_list<std::string_view> args) {
  return impl_->Do(Argv(args));
}

core::Error RedisClient::Send(std::span<const std::string> args, std::string what) {
  Argv argv(args);
  auto c = impl_->ForCommand(argv);
  if (!c) return c.error();
  core::Error err = impl_->Write(**c, std::move(argv), std::move(what));
  // `err` is true when the write failed, which closes the connection; otherwise it goes back to
  // the pool still owing its reply.
  impl_->Release(std::move(*c), static_cast<bool>(err));
  return err;
}

core::Error RedisClient::Ping() {
  auto r = Do({"PING"});
  return r ? core::Error{} : r.error();
}

namespace {

core::Result<int64_t> Integer(core::Result<Reply> r) {
  if (!r) return r.error();
  if (r->type != Reply::Type::kInteger) return core::Error::New("redis: unexpected reply type");
  return r->integer;
}

// Builds the name, first argument and rest as owned strings. Callers keep the result in a variable
// because Argv only points into it while Do runs.
std::vector<std::string> Command(std::string_view name, std::string_view first,
                                 std::span<const std::string> rest) {
  std::vector<std::string> cmd{std::string(name), std::string(first)};
  cmd.insert(cmd.end(), rest.begin(), rest.end());
  return cmd;
}

}  // namespace

core::Result<int64_t> RedisClient::SAdd(std::string_view key,
                                        std::span<const std::string> members) {
  const auto cmd = Command("SADD", key, members);
  return Integer(Do(std::span<const std::string>(cmd)));
}

core::Result<int64_t> RedisClient::SUnionStore(std::string_view dest,
                                               std::span<const std::string> keys) {
  const auto cmd = Command("SUNIONSTORE", dest, keys);
  return Integer(Do(std::span<const std::string>(cmd)));
}

core::Result<bool> RedisClient::Expire(std::string_view key, std::chrono::seconds ttl) {
  auto r = Integer(Do({"EXPIRE", key, std::to_string(ttl.count())}));
  if (!r) return r.error();
  // Redis answers 0 when the key does not exist, which gives false and not an error.
  return *r == 1;
}

core::Result<int64_t> RedisClient::HSet(std::string_view key, std::string_view field,
                                        std::string_view value) {
  return Integer(Do({"HSET", key, field, value}));
}

core::Result<int64_t> RedisClient::ZAdd(std::string_view key, double score,
                                        std::string_view member) {
  char buf[64];
  // Writes the shortest text that reads back as the same double, whatever the locale: 1700000000
  // becomes "1.7e+09". Such a text always fits in 64 bytes, so `ec` is not checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score);
  return Integer(Do({"ZADD", key, std::string_view(buf, end - buf), member}));
}

// The bounds are text so that Redis forms such as "-inf" or "(5" can be passed; a plain number
// includes the bound itself.
core::Result<int64_t> RedisClient::ZRemRangeByScore(std::string_view key, std::string_view min,
                                                    std::string_view max) {
  return Integer(Do({"ZREMRANGEBYSCORE", key, min, max}));
}

// ---- The default client ----

namespace {
std::mutex g_init_mu;  // one Init at a time
core::ProcessWide<RedisClient> g_client;
}  // namespace

core::Error Init(const std::string& addr, const std::string& password, int64_t db, int64_t poolSize,
                 int64_t poolTimeout) {
  std::lock_guard lk(g_init_mu);
  Options o;
  o.addr = addr;
  o.password = password;
  o.db = db;
  // Clamped before narrowing to int: -5 becomes 0, which the constructor turns into the default of
  // 10, and 100000 becomes 65536.
  o.pool_size = static_cast<int>(std::clamp<int64_t>(poolSize, 0, 1 << 16));
  o.read_timeout = std::chrono::seconds(std::clamp<int64_t>(poolTimeout, 0, 1 << 24));
  auto client = std::make_shared<RedisClient>(std::move(o));
  // The ping makes the first connection, so a wrong address, password or database shows here,
  // before the client is published.
  if (auto err = client->Ping()) return err;
  g_client.Set(std::move(client));
  return {};
}

// Keep the returned pointer for a whole run of commands: a second call may give a different client
// if Init succeeded in between.
std::shared_ptr<RedisClient> Client() { return g_client.Shared(); }

}  // namespace redis
