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
#include "core/process_wide.h"
#include "core/text.h"

namespace redis {

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// hiredis writes with write(2): a peer that closed would raise SIGPIPE. Blocks it for the
// calling thread around a command and swallows one that the command raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t old, pending;
    pthread_sigmask(SIG_BLOCK, &set_, &old);
    was_blocked_ = sigismember(&old, SIGPIPE) == 1;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

 private:
  sigset_t set_;
  bool was_blocked_ = false;
  bool was_pending_ = false;
};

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
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

struct Conn {
  redisContext* c = nullptr;
  ~Conn() {
    if (c) redisFree(c);
  }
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
    if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  return true;
}

}  // namespace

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
  core::Result<Reply> Exchange(Conn& c, std::span<const std::string> args,
                               std::chrono::milliseconds limit) const {
    std::vector<const char*> argv(args.size());
    std::vector<size_t> lens(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    SigpipeGuard guard;
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c.c, static_cast<int>(args.size()), argv.data(), lens.data()));
    if (!r) return IoError(c, limit);
    Reply out = Convert(r);
    freeReplyObject(r);
    return out;
  }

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
    auto step = [&](std::vector<std::string> cmd) -> core::Error {
      auto r = Exchange(*conn, cmd, RedisClient::kConnectTimeout);
      if (!r) return r.error();
      if (r->type == Reply::Type::kError) return core::Error::New(r->str);
      return {};
    };
    if (!o.password.empty()) {
      if (auto err = step({"AUTH", o.password})) return err;
    }
    if (o.db != 0) {
      if (auto err = step({"SELECT", std::to_string(o.db)})) return err;
    }
    redisSetTimeout(conn->c, ToTimeval(o.read_timeout));
    return conn;
  }

  core::Result<std::unique_ptr<Conn>> Acquire() {
    std::unique_lock lk(mu);
    const auto deadline = core::SteadyNow() + o.read_timeout + kExtraPoolWait;
    for (;;) {
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        if (c->Alive()) return c;
        --open;
        lk.unlock();
        c.reset();
        lk.lock();
      }
      if (open < o.pool_size) {
        ++open;
        lk.unlock();
        auto c = Connect();
        if (!c) {
          lk.lock();
          --open;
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
  if (options_.pool_size <= 0) options_.pool_size = kDefaultPoolSize;
  if (options_.read_timeout <= std::chrono::milliseconds::zero()) {
    options_.read_timeout = kDefaultReadTimeout;
  }
  impl_->o = options_;
  if (!SplitAddr(options_.addr, impl_->host, impl_->port)) impl_->host.clear();
}

RedisClient::~RedisClient() = default;

int RedisClient::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open;
}

core::Result<Reply> RedisClient::Do(std::span<const std::string> args) {
  if (args.empty()) return core::Error::New("redis: empty command");
  if (impl_->host.empty()) {
    return core::Error::New(text::Sprintf("redis: %q is not a host:port address", options_.addr));
  }
  auto c = impl_->Acquire();
  if (!c) return c.error();
  auto r = impl_->Exchange(**c, args, options_.read_timeout);
  // A failed exchange leaves the connection in an unknown state (a late reply may still come).
  impl_->Release(std::move(*c), !r.has_value());
  if (!r) return r.error();
  if (r->type == Reply::Type::kError) return core::Error::New(r->str);
  return r;
}

core::Result<Reply> RedisClient::Do(std::initializer_list<std::string_view> args) {
  std::vector<std::string> list(args.begin(), args.end());
  return Do(std::span<const std::string>(list));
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
  return *r == 1;
}

core::Result<int64_t> RedisClient::HSet(std::string_view key, std::string_view field,
                                        std::string_view value) {
  return Integer(Do({"HSET", key, field, value}));
}

core::Result<int64_t> RedisClient::ZAdd(std::string_view key, double score,
                                        std::string_view member) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score);
  return Integer(Do({"ZADD", key, std::string_view(buf, end - buf), member}));
}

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
  o.pool_size = static_cast<int>(std::clamp<int64_t>(poolSize, 0, 1 << 16));
  o.read_timeout = std::chrono::seconds(std::clamp<int64_t>(poolTimeout, 0, 1 << 24));
  auto client = std::make_shared<RedisClient>(std::move(o));
  if (auto err = client->Ping()) return err;
  g_client.Set(std::move(client));
  return {};
}

std::shared_ptr<RedisClient> Client() { return g_client.Shared(); }

}  // namespace redis
