#include "config/config.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "agollo/agollo.h"
#include "agollo/decode.h"
#include "core/logs.h"
#include "core/text.h"

namespace config {
namespace {

std::shared_mutex mu;
EntityServer current;                                         // guarded by mu
std::atomic<uint64_t> generation{0};                          // bumped under mu with current
std::function<core::Error(const EntityRedis&)> redis_reinit;  // guarded by mu
std::function<void(const EntityLog&)> log_init_hook;          // guarded by mu
std::function<void()> handled_hook;                           // guarded by mu

// One line on standard output, written whole.
void Out(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The dump of the current record, one line per item. The first line is printed before the
// write lock is taken, the others while it is held.
void loadConfig() {
  Out("====load config start==================================");
  // Callers must have released mu before this point; Install and Init each close their locking
  // scope first.
  std::unique_lock lock(mu);
  const EntityServer& c = current;
  // The lines are gathered here and go out in one write. A field added to EntityServer stays out
  // of the dump until it gets a line below.
  std::string out;
  auto line = [&out](std::string l) {
    out += l;
    out += '\n';
  };
  line(text::Sprintf(" Port:%v", c.Port));
  line(text::Sprintf(" RunMode:%v", c.RunMode));
  line(text::Sprintf(" MaxServerConn:%v", c.MaxServerConn));
  line(text::Sprintf(" 跨域处理: cross: %v", c.Cross));
  line(text::Sprintf(" 战绩挂载: recordmount: %v", c.RecordMount));
  line(text::Sprintf(" FreeCard:%v", c.FreeCard));
  line(text::Sprintf(" Log:{%+v}", c.Log));
  line(text::Sprintf(" Brand:{%+v}", c.Brand));
  line(text::Sprintf(" Kafka:{%+v}", c.Kafka));
  line(text::Sprintf(" zhanji mysql :{%+v}", c.ZjMysql));
  line(text::Sprintf(" mysql :{%+v}", c.Mysql));
  line(text::Sprintf(" redis :{%+v}", c.Redis));
  line(text::Sprintf(" Redis8 :{%+v}", c.Redis8));
  line(text::Sprintf(" propServer :{%+v}", c.PropServer));
  line(text::Sprintf(" admin Vesk:{%+v}", c.Vesk));
  line(text::Sprintf(" alilog Alilog:{%+v}", c.Alilog));
  line("====load config end====================================");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Compares all four fields; one added to EntityLog must be added here too, or a change in it alone
// would not re-initialise logging.
bool SameLog(const EntityLog& a, const EntityLog& b) {
  return a.Dir == b.Dir && a.File == b.File && a.Level == b.Level && a.SaveFile == b.SaveFile;
}

// Compares all five fields, with the same duty for new ones: a difference missed here means
// redis_reinit is not called.
bool SameRedis(const EntityRedis& a, const EntityRedis& b) {
  return a.Addr == b.Addr && a.Password == b.Password && a.DB == b.DB && a.PoolSize == b.PoolSize &&
         a.PoolTimeout == b.PoolTimeout;
}

// Installs `next` as a change does: logging and Redis re-initialised where their settings
// changed, the record replaced, the dump printed.
void Install(EntityServer next) {
  {
    std::unique_lock lock(mu);
    if (next.Log && (!current.Log || !SameLog(*next.Log, *current.Log))) {
      const EntityLog& l = *next.Log;
      if (log_init_hook) {
        log_init_hook(l);
      } else {
        logs::Init(l.Dir, l.File, l.Level, l.SaveFile);
      }
    }
    if (next.Redis && (!current.Redis || !SameRedis(*next.Redis, *current.Redis)) && redis_reinit) {
      if (core::Error err = redis_reinit(*next.Redis)) {
        logs::Waringf("redis config upgrade failed:%v", err);
      } else {
        logs::Infof("redis config upgrade success");
      }
    }
    current = std::move(next);
    generation.fetch_add(1, std::memory_order_release);
  }
  loadConfig();
}

// Copies the hook under the lock and calls it after release, so the hook itself may use the
// getters.
void Handled() {
  std::function<void()> hook;
  {
    std::shared_lock lock(mu);
    hook = handled_hook;
  }
  if (hook) hook();
}

// The change handler: `next` holds the newly decoded document unless `err` is set.
void OnChange(const EntityServer& next, const core::Error& err) {
  if (err) {
    Out("change config err: " + err.Text());
  } else if (!next.Redis) {
    // Installing a record without Redis settings would leave the Redis accessor nothing to
    // copy; the current record stays.
    Out("change config err: the new configuration has no redis section; keeping the current one");
  } else {
    // Copies the root record, but its sections are shared pointers, so the section objects are
    // shared and not duplicated.
    Install(next);
  }
  Handled();
}

// Copies the section while the lock is held, because `p` refers into `current` and a swap could
// replace it. A null section gives a default-constructed S, so callers cannot tell absent from
// default; MissingSections can.
template <class S>
S Section(const std::shared_ptr<const S> EntityServer::*member) {
  std::shared_lock lock(mu);
  const auto& p = current.*member;
  return p ? *p : S{};
}

template <class V>
V Root(V EntityServer::*member) {
  std::shared_lock lock(mu);
  return current.*member;
}

}  // namespace

void Init() {
  // The first load is written here, on this thread; each change arrives as a new immutable
  // record on the client's handler thread.
  EntityServer first;
  core::Error err = agollo::StartAndUnmarshalOnChange<EntityServer>(
      &first, [](const agollo::ChangeEvent&, std::shared_ptr<const EntityServer> next,
                 core::Error decode_err) {
        static const EntityServer kNone;
        OnChange(next ? *next : kNone, decode_err);
      });
  if (err) Out("agollo start failed: " + err.Text());
  {
    std::unique_lock lock(mu);
    current = std::move(first);
    generation.fetch_add(1, std::memory_order_release);
  }
  loadConfig();
}

core::Error LoadYaml(const std::string& doc) {
  agollo::Parsed parsed = agollo::ParseYaml(doc);
  if (parsed.error) return parsed.error;
  EntityServer next;
  // A null document skips decoding and installs a default record: port 0, every section null, a
  // shutdown grace of 10.
  if (!parsed.value.IsNull()) {
    // Decoding fills the local record, so a failure part-way leaves `current` untouched.
    if (core::Error err = agollo::Decode(parsed.value, next)) return err;
  }
  Install(std::move(next));
  return {};
}

uint64_t Generation() { return generation.load(std::memory_order_acquire); }

int64_t GetPort() { return Root(&EntityServer::Port); }
bool GetFreeCard() { return Root(&EntityServer::FreeCard); }
bool GetCross() { return Root(&EntityServer::Cross); }
std::string RunMode() {
  std::string mode = Root(&EntityServer::RunMode);
  return mode.empty() ? "release" : mode;
}
std::string GetSignKey() { return Root(&EntityServer::SignKey); }
std::string GetDebugToken() { return Root(&EntityServer::DebugToken); }
std::string GetDictHost() { return Root(&EntityServer::DictHost); }
std::string GetAvatarOldDomain() { return Root(&EntityServer::AvatarOldDomain); }
std::string GetAvatarNewDomain() { return Root(&EntityServer::AvatarNewDomain); }
std::vector<std::string> GetSensitiveWords() { return Root(&EntityServer::SensitiveWords); }
std::chrono::seconds GetShutdownGrace() {
  return std::chrono::seconds(std::max<int64_t>(Root(&EntityServer::ShutdownGrace), 0));
}
std::chrono::seconds GetShutdownDelay() {
  return std::chrono::seconds(std::max<int64_t>(Root(&EntityServer::ShutdownDelay), 0));
}
int64_t GetOpsPort() { return Root(&EntityServer::OpsPort); }
std::chrono::seconds GetIdempotencyTtl() {
  const int64_t s = Root(&EntityServer::IdempotencyTtl);
  return std::chrono::seconds(s >= 1 ? s : EntityServer{}.IdempotencyTtl);
}
std::chrono::seconds GetIdempotencyLease() {
  const int64_t s = Root(&EntityServer::IdempotencyLease);
  return std::chrono::seconds(s >= 1 ? s : EntityServer{}.IdempotencyLease);
}
std::string GetOpsAddr() {
  std::string addr = Root(&EntityServer::OpsAddr);
  return addr.empty() ? "127.0.0.1" : addr;
}

EntityLog GetLog() { return Section(&EntityServer::Log); }
EntityMysql GetMysql() { return Section(&EntityServer::Mysql); }
EntityRedis GetRedis() { return Section(&EntityServer::Redis); }
EntityPropServer GetPropServer() { return Section(&EntityServer::PropServer); }
EntityBrand GetBrand() { return Section(&EntityServer::Brand); }
KafkaConfig GetKafka() { return Section(&EntityServer::Kafka); }
EntityAliLog GetAlilog() { return Section(&EntityServer::Alilog); }
EntityVesk GetVesk() { return Section(&EntityServer::Vesk); }

// One lock covers all the checks, so the answer describes a single record. ZjMysql and Redis8 are
// not checked, so their absence goes unreported here.
std::vector<std::string> MissingSections() {
  std::shared_lock lock(mu);
  std::vector<std::string> missing;
  const EntityServer& c = current;
  if (!c.Log) missing.push_back("log");
  if (!c.Mysql) missing.push_back("mysql");
  if (!c.Redis) missing.push_back("redis");
  if (!c.PropServer) missing.push_back("propServer");
  if (!c.Brand) missing.push_back("brand");
  if (!c.Kafka) missing.push_back("kafka");
  if (!c.Alilog) missing.push_back("alilog");
  if (!c.Vesk) missing.push_back("vesk");
  return missing;
}

// Only stores the callback; it first runs at a later Install whose redis section differs. Until
// one is registered, such a change just replaces the record.
void OnRedisChange(std::function<core::Error(const EntityRedis&)> reinit) {
  std::unique_lock lock(mu);
  redis_reinit = std::move(reinit);
}

// Both hooks are replaced together, so passing an empty function for either one removes it.
void SetHooksForTest(std::function<void(const EntityLog&)> log_init,
                     std::function<void()> handled) {
  std::unique_lock lock(mu);
  log_init_hook = std::move(log_init);
  handled_hook = std::move(handled);
}

}  // namespace config
