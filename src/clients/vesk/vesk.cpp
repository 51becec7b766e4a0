#include "clients/vesk/vesk.h"

#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "clients/vesk/entries.h"
#include "clients/vesk/testing.h"
#include "clients/vesk/transport.h"
#include "core/ascii.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/digest.h"
#include "core/peer_calls.h"
#include "core/process_wide.h"
#include "core/text.h"

namespace vesk {
namespace {

// Renewal errors: the connection must be made again before the call is retried.
bool NeedsRenewal(const core::Error& err) {
  // Errors are told apart by text alone, and an error the service answers passes the same test as
  // a transport error. "service stopped" must match exactly; the other two are searched for,
  // because a dial error wraps its cause in the address.
  const std::string& t = err.Text();
  return t == "service stopped" || t.find("connection refused") != std::string::npos ||
         t.find(kErrClosed) != std::string::npos;
}

// Being noreturn lets the entries use a result right after the check that ends here.
[[noreturn]] void Throw(core::Error err) { throw CallFailure(std::move(err)); }

[[noreturn]] void ThrowShape(std::string_view entry, std::string_view want,
                             const hprose::Value& got) {
  // Names the kind that arrived, not its value.
  Throw(core::Error::New(
      text::Sprintf("%s: cannot convert %s to %s", entry, hprose::KindName(got.kind()), want)));
}

// The text of a value that should be one: texts, and null as "".
std::optional<std::string> TextOf(const hprose::Value& v) {
  if (v.is_text()) return v.AsString();
  if (v.is_null()) return std::string();
  return std::nullopt;
}

// A map or an object as a map from text to value (integer keys in decimal).
std::optional<std::map<std::string, hprose::Value>> TextMapOf(const hprose::Value& v) {
  std::map<std::string, hprose::Value> out;
  // A null answer counts as an empty map, not as a wrong shape.
  if (v.is_null()) return out;
  if (v.is(hprose::Kind::kObject)) {
    // On a repeated name the later value wins.
    for (const auto& f : v.AsObject().fields) out[f.name] = f.value;
    return out;
  }
  if (!v.is(hprose::Kind::kMap)) return std::nullopt;
  for (const auto& e : v.AsMap()) {
    if (e.key.is_text()) {
      out[e.key.AsString()] = e.value;
    } else if (auto n = e.key.ToInt64()) {
      // Integer key 7 and text key "7" become the same entry; a key that is neither text nor an
      // integer fails the whole conversion.
      out[std::to_string(*n)] = e.value;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string SignaturePrefix(std::string_view app_id, int64_t unix_time, std::string_view auth_key) {
  const std::string time = std::to_string(unix_time);
  std::string plain;
  plain.reserve(app_id.size() + time.size() + auth_key.size() + 2);
  plain.append(app_id).append("&").append(time).append("&").append(auth_key);
  const std::array<uint8_t, 16> digest = core::Md5(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  std::string out;
  out.reserve(app_id.size() + time.size() + 2 + 2 * digest.size());
  out.append(app_id).append("|").append(time).append("|");
  core::AppendHex(out, digest);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Instance

// A reader/writer lock that lets a waiting writer in before new readers, so a reconnection is
// not starved by a steady stream of calls.
class Instance::RWLock {
 public:
  RWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc lets waiting writers go first only with the NONRECURSIVE kind. In return, a thread
    // that holds the lock shared must not take it shared again: with a writer waiting, it would
    // deadlock.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&lock_); }
  // These lower-case names are what std::shared_lock and std::unique_lock call.
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

Instance::Instance(const Option& option)
    : option_(option),
      api_(this),
      client_(std::make_unique<FullDuplexTCPClient>(
          text::Sprintf("tcp4://%s:%d/", option.IP, option.Port))),
      rmu_(std::make_unique<RWLock>()) {
  // The option is 64 bits wide and the setter takes an int, so larger values are capped before the
  // cast rather than wrapped.
  client_->SetMaxConcurrentRequests(static_cast<int>(
      std::min<int64_t>(option.MaxConcurrentRequests, std::numeric_limits<int>::max())));
}

Instance::~Instance() { client_->Close(); }

bool Instance::Connected() const { return !client_->Closed(); }

std::unique_ptr<VESK> Instance::GetClient() {
  {
    // The lock covers only the pool; a new client is made after it is released.
    std::lock_guard lk(pool_mu_);
    if (!pool_.empty()) {
      auto c = std::move(pool_.back());
      pool_.pop_back();
      return c;
    }
  }
  return NewClient();
}

void Instance::PutClient(std::unique_ptr<VESK> client) {
  // Null is dropped, so the pool holds only real clients. Others are stored as they are: neither
  // this nor GetClient clears their fields, which is what Reset does.
  if (!client) return;
  std::lock_guard lk(pool_mu_);
  pool_.push_back(std::move(client));
}

// Runs one attempt. The body is built anew each time, so a retry carries a fresh time and
// signature.
core::Result<hprose::Value> Instance::RemoteCall(std::string_view name, const hprose::List& args,
                                                 std::string_view client_info) {
  // Request signer: prefix, client info, one zero byte, then the Hprose call.
  std::string body =
      SignaturePrefix(option_.AppID, static_cast<int64_t>(std::time(nullptr)), option_.AuthKey);
  body.append(client_info);
  body.push_back('\0');
  if (auto err = hprose::AppendCall(body, name, args)) return err;
  auto answer = client_->SendAndReceive(std::move(body));
  if (!answer) return answer.error();
  auto reply = hprose::DecodeReply(*answer);
  if (!reply) return reply.error();
  // An error answered by the service becomes an ordinary core::Error, so Invoke treats it like a
  // transport failure.
  if (reply->is_error) return core::Error::New(reply->error);
  return std::move(reply->result);
}

core::Result<hprose::Value> Instance::Invoke(std::string_view name, const hprose::List& args,
                                             std::string_view client_info) {
  const int64_t now = cur_concurrent_.fetch_add(1) + 1;
  int64_t seen = max_concurrent_.load();
  while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
  }
  struct Leave {
    std::atomic<int64_t>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{cur_concurrent_};
  // The call's outcome, retries included, for the operations port (core/peer_calls.h).
  const core::PeerCallTimer timer("vesk");
  auto report = [&timer](const core::Error* err) {
    timer.Done(err == nullptr             ? core::CallResult::kOk
               : err->Text() == "timeout" ? core::CallResult::kTimeout
                                          : core::CallResult::kError);
  };

  for (int64_t retries = 0;;) {
    core::Result<hprose::Value> result = hprose::Value();
    {
      std::shared_lock lk(*rmu_);
      const auto start = core::SteadyNow();
      result = RemoteCall(name, args, client_info);
      if (option_.SlowLimit >= 1) {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(core::SteadyNow() - start);
        if (took.count() >= option_.SlowLimit) {
          const std::string line =
              text::Sprintf("[%s] vesk call times exceeds %d seconds\n", name, option_.SlowLimit);
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        }
      }
    }
    if (result.has_value() || !NeedsRenewal(result.error())) {
      report(result.has_value() ? nullptr : &result.error());
      return result;
    }

    std::unique_lock lk(*rmu_);
    if (auto err = client_->Connect()) {
      if (retries >= option_.RetryCount) {
        report(&err);
        return err;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(option_.RetryInterval));
    } else if (retries >= option_.RetryCount) {
      report(&result.error());
      return result.error();
    }
    ++retries;
  }
}

// Writes the defaults into the caller's option, which afterwards shows the values in use. Only 0
// is replaced for the two retry settings; a negative RetryCount means no retry.
core::Result<std::shared_ptr<Instance>> NewInstance(Option& option) {
  if (option.RetryInterval == 0) option.RetryInterval = 500;
  if (option.RetryCount == 0) option.RetryCount = 10;
  if (option.MaxConcurrentRequests < 1) {
    option.MaxConcurrentRequests = FullDuplexTCPClient::kDefaultMaxConcurrentRequests;
  }
  std::shared_ptr<Instance> instance(new Instance(option));
  if (auto err = instance->client_->Connect()) return err;
  return instance;
}

namespace {
core::ProcessWide<Instance> g_instance;
}  // namespace

void SetInstance(std::shared_ptr<Instance> instance) { g_instance.Set(std::move(instance)); }

std::shared_ptr<Instance> GetInstance() { return g_instance.Shared(); }

std::shared_ptr<Instance> StartedInstance() {
  std::shared_ptr<Instance> instance = g_instance.Shared();
  if (!instance) throw std::logic_error("the user/account service client is not started");
  return instance;
}

User LookUpUser(uint64_t uid) { return StartedInstance()->NewClient()->UserInfoNoLoginData(uid); }

// The reference is valid only while the instance lives.
FullDuplexTCPClient& TransportForTest(Instance& instance) { return *instance.client_; }

// ---------------------------------------------------------------------------------------------
// VeskAPIs

bool VeskAPIs::HasEntry(std::string_view name) {
  return std::find(kEntries.begin(), kEntries.end(), name) != kEntries.end();
}

core::Result<hprose::Value> VeskAPIs::Call(std::string_view name, hprose::List args) const {
  if (!HasEntry(name)) return core::Error::New(text::Sprintf("vesk: no entry %s", name));
  std::string client_info;
  // OpDataX passes its client info as the first argument, but it belongs in the request head,
  // before the zero byte. It is therefore taken off the list, and a value that is not text leaves
  // the client info empty.
  if (name == "OpDataX" && !args.empty()) {
    if (auto info = TextOf(args.front())) client_info = std::move(*info);
    args.erase(args.begin());
  }
  return instance_->Invoke(name, args, client_info);
}

std::string VeskAPIs::UserInfoNoLoginData(const hprose::Value& uid) const {
  auto r = Call("UserInfoNoLoginData", {uid});
  if (!r) Throw(r.error());
  auto text = TextOf(*r);
  if (!text) ThrowShape("UserInfoNoLoginData", "string", *r);
  return std::move(*text);
}

std::map<std::string, hprose::Value> VeskAPIs::SmsCaptcha(const std::string& phone,
                                                          const std::string& code) const {
  auto r = Call("SmsCaptcha", {phone, code});
  if (!r) Throw(r.error());
  auto map = TextMapOf(*r);
  if (!map) ThrowShape("SmsCaptcha", "map[string]interface {}", *r);
  return std::move(*map);
}

std::pair<int64_t, std::string> VeskAPIs::LuaCMD(
    const std::map<std::string, std::string>& cmd) const {
  hprose::Map arg;
  arg.reserve(cmd.size());
  for (const auto& [k, v] : cmd) arg.push_back({hprose::Value(k), hprose::Value(v)});
  auto r = Call("LuaCMD", {hprose::Value(std::move(arg))});
  if (!r) Throw(r.error());
  if (!r->is(hprose::Kind::kList) || r->AsList().size() != 2) {
    ThrowShape("LuaCMD", "(int, string)", *r);
  }
  const auto& list = r->AsList();
  // A null code counts as 0, which VESK::LuaCMD reports as success.
  auto code = list[0].is_null() ? std::optional<int64_t>(0) : list[0].ToInt64();
  auto text = TextOf(list[1]);
  if (!code) ThrowShape("LuaCMD", "int", list[0]);
  if (!text) ThrowShape("LuaCMD", "string", list[1]);
  return {*code, std::move(*text)};
}

hprose::Value VeskAPIs::Procedure(const std::string& name, const hprose::List& args) const {
  // The procedure's name travels as the first argument: "p" with (1, 2) is sent as ("p", 1, 2).
  hprose::List all;
  all.reserve(args.size() + 1);
  all.emplace_back(name);
  all.insert(all.end(), args.begin(), args.end());
  auto r = Call("Procedure", std::move(all));
  if (!r) Throw(r.error());
  return std::move(*r);
}

// ---------------------------------------------------------------------------------------------
// VESK

void VESK::Reset() {
  clientInfo_.clear();
  Msg.clear();
  LastOpDataRet.clear();
}

void VESK::SetClientInfo(int64_t a, int64_t b, int64_t c) {
  // Starts with "|" because it is appended directly to the signature's digest: 1, 2, 3 gives
  // "|1|2|3".
  clientInfo_ = text::Sprintf("|%d|%d|%d", a, b, c);
}

User VESK::UserInfoNoLoginData(uint64_t uid) {
  const std::string json = api_->UserInfoNoLoginData(hprose::Value(uid));
  User user;
  // A decoding problem is printed, not thrown, and the fields that did decode are returned. A text
  // that is not JSON leaves the default User with ID 0.
  if (auto err = DecodeUser(json, user)) {
    core::ConsoleLine(stderr, text::Sprintf("Json Decode[%s] Error:%s\n", json, err.Text()));
  }
  return user;
}

bool VESK::SmsCaptcha(const std::string& phone, const std::string& code) {
  const auto answer = api_->SmsCaptcha(phone, code);
  // Success needs exactly two entries and a "success" that is boolean true; a number 1 does not
  // count.
  if (answer.size() == 2) {
    auto it = answer.find("success");
    if (it != answer.end() && it->second.is(hprose::Kind::kBool) && it->second.AsBool()) {
      return true;
    }
  }
  // Without a text "msg", Msg keeps its earlier value.
  if (auto it = answer.find("msg"); it != answer.end() && it->second.is_text()) {
    Msg = it->second.AsString();
  }
  return false;
}

std::pair<std::string, bool> VESK::LuaCMD(const std::map<std::string, std::string>& cmd) {
  auto [code, text] = api_->LuaCMD(cmd);
  // Copied first, as the next line moves the text out.
  Msg = text;
  return {std::move(text), code == 0};
}

hprose::Value VESK::Procedure(const std::string& name, const hprose::List& args) {
  return api_->Procedure(name, args);
}

bool VESK::OpDataX(int64_t optype, uint64_t uid, const std::map<int64_t, int64_t>& props,
                   std::vector<int64_t> flags, std::vector<std::string> ext) {
  hprose::Map prop_map;
  for (const auto& [k, v] : props) prop_map.push_back({hprose::Value(k), hprose::Value(v)});
  int64_t flag = 0;
  // Combines at most the first three flags: {1, 4} gives 5, {1, 2, 4, 8} gives 7, and none gives
  // 0.
  for (size_t i = 0; i < flags.size() && i < 3; ++i) flag |= flags[i];
  // The order is fixed: VeskAPIs::Call takes the client info off the front, and the ext texts
  // follow the flag.
  hprose::List args{hprose::Value(clientInfo_), hprose::Value(optype), hprose::Value(uid),
                    hprose::Value(std::move(prop_map)), hprose::Value(flag)};
  for (auto& e : ext) args.emplace_back(std::move(e));
  auto r = api_->Call("OpDataX", std::move(args));
  if (!r) Throw(r.error());
  // Two results: the text "ok" or a message, and the changes by prop id.
  if (!r->is(hprose::Kind::kList) || r->AsList().size() != 2)
    ThrowShape("OpDataX", "(string, map)", *r);
  const auto& list = r->AsList();
  auto text = TextOf(list[0]);
  if (!text) ThrowShape("OpDataX", "string", list[0]);
  Msg = *text;
  // LastOpDataRet is cleared only after this check, so a refusal leaves the changes of an earlier
  // call in it.
  if (*text != "ok") return false;
  LastOpDataRet.clear();
  // Changes that are not a map still count as success, with LastOpDataRet empty.
  if (list[1].is(hprose::Kind::kMap)) {
    for (const auto& e : list[1].AsMap()) {
      // Prop ids may come as text or integers: "12" and 12 both give 12, and the later one wins.
      // Keys of other kinds are skipped.
      auto id = e.key.is_text()
                    ? std::optional<int64_t>(std::strtoll(e.key.AsString().c_str(), nullptr, 10))
                    : e.key.ToInt64();
      if (!id) continue;
      DataValue dv;
      // Tries the capitalised name, then the lower-case one; a missing or non-integer value counts
      // as 0.
      auto field = [&](std::string_view a, std::string_view b) -> int64_t {
        const hprose::Value* f = e.value.Find(a);
        if (!f) f = e.value.Find(b);
        auto n = f ? f->ToInt64() : std::nullopt;
        return n.value_or(0);
      };
      dv.Before = field("Before", "before");
      dv.Value = field("Value", "value");
      dv.After = field("After", "after");
      LastOpDataRet[*id] = dv;
    }
  }
  return true;
}

}  // namespace vesk
