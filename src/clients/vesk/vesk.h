// The user/account service client ("vesk"): one process-wide `Instance` holding one full-duplex
// Hprose connection (clients/vesk/transport.h), the request signer, the call handler (renewal of
// the connection with retries, the slow-call warning, concurrency counters) and the method table
// `VeskAPIs`, whose entries are the service's remote methods. `VESK` is a per-use handle with the
// typed calls the admin handlers use.
//
// Failures: the generic call by name returns a core::Result. The typed entries have no error
// result, as the service defines them: a call that fails outright (time-out, lost connection, an
// "E" reply, an answer of the wrong shape) throws CallFailure, which unwinds the caller.
//
// Thread contract: Instance and VeskAPIs are thread-safe; a VESK is used by one thread at a time.
// Lifetime: an Instance owns its connection and the connection's two threads; destroying it
// closes the connection and joins them. VeskAPIs and every VESK of an Instance must not outlive
// it. The AuthKey is used only inside the signature: it is never sent, printed or logged.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/hprose/hprose.h"
#include "clients/vesk/types.h"
#include "core/error.h"
#include "core/record.h"

namespace vesk {

class FullDuplexTCPClient;

// The signature prefix of a request: AppID "|" time "|" md5hex(AppID "&" time "&" AuthKey).
std::string SignaturePrefix(std::string_view app_id, int64_t unix_time, std::string_view auth_key);

class Instance;

// The method table: one entry per remote method, named as the method. Typed entries for the
// four the service uses; every entry (these four included) is also callable by name.
class VeskAPIs {
 public:
  // A user id (any value) → the User record as JSON text.
  std::string UserInfoNoLoginData(const hprose::Value& uid) const;
  // Phone number and code → the answer map ("success", "msg").
  std::map<std::string, hprose::Value> SmsCaptcha(const std::string& phone,
                                                  const std::string& code) const;
  // A command map → (code, message); code 0 means success.
  std::pair<int64_t, std::string> LuaCMD(const std::map<std::string, std::string>& cmd) const;
  // A stored procedure and its arguments → its one result, as the service sent it.
  hprose::Value Procedure(const std::string& name, const hprose::List& args) const;

  // Calls the entry `name` (one of the method names of entries.h) with `args`. An entry with more
  // than one result gives them as one list. For OpDataX the first argument is the client info text,
  // which goes into the signature prefix instead of the argument list.
  core::Result<hprose::Value> Call(std::string_view name, hprose::List args) const;

  static bool HasEntry(std::string_view name);

 private:
  friend class Instance;
  explicit VeskAPIs(Instance* instance) : instance_(instance) {}
  Instance* instance_;
};

// A per-use handle: the table, the client info of OpDataX, and what the last call left.
class VESK {
 public:
  explicit VESK(const VeskAPIs* api) : api_(api) {}

  std::string Msg;                             // the last message a call left
  std::map<int64_t, DataValue> LastOpDataRet;  // filled by OpDataX

  // Clears clientInfo, Msg and LastOpDataRet.
  void Reset();
  // clientInfo = "|a|b|c".
  void SetClientInfo(int64_t a, int64_t b, int64_t c);
  const std::string& ClientInfo() const { return clientInfo_; }
  const VeskAPIs* API() const { return api_; }

  // The player; ID 0 when unknown. A text that is not a User writes "Json Decode[%s] Error:%s"
  // to standard error, and the record keeps what was decoded.
  User UserInfoNoLoginData(uint64_t uid);
  // True only when the answer holds exactly two entries and "success" is true; otherwise a text
  // under "msg" goes to Msg.
  bool SmsCaptcha(const std::string& phone, const std::string& code);
  // The message (also left in Msg), and true when the code is 0.
  std::pair<std::string, bool> LuaCMD(const std::map<std::string, std::string>& cmd);
  hprose::Value Procedure(const std::string& name, const hprose::List& args);
  // Changes a player's props; true on the text answer "ok", whose map goes to LastOpDataRet.
  bool OpDataX(int64_t optype, uint64_t uid, const std::map<int64_t, int64_t>& props,
               std::vector<int64_t> flags = {}, std::vector<std::string> ext = {});

 private:
  const VeskAPIs* api_;
  std::string clientInfo_;
};

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const VeskAPIs& API() const { return api_; }
  std::unique_ptr<VESK> NewClient() const { return std::make_unique<VESK>(&api_); }
  // A VESK from the pool (a new one when the pool is empty); it is not reset.
  std::unique_ptr<VESK> GetClient();
  void PutClient(std::unique_ptr<VESK> client);
  const Option& GetOption() const { return option_; }
  int64_t GetConcurrent() const { return cur_concurrent_.load(); }
  int64_t GetMaxConcurrent() const { return max_concurrent_.load(); }
  // The connection is up (a call renews one that dropped; until then this is false).
  bool Connected() const;

  // The call handler around one remote call: counters, renewal and retries, slow warning.
  // `client_info` goes into the signature prefix.
  core::Result<hprose::Value> Invoke(std::string_view name, const hprose::List& args,
                                     std::string_view client_info = {});

 private:
  friend core::Result<std::shared_ptr<Instance>> NewInstance(Option& option);
  friend FullDuplexTCPClient& TransportForTest(Instance& instance);  // testing.h
  explicit Instance(const Option& option);
  core::Result<hprose::Value> RemoteCall(std::string_view name, const hprose::List& args,
                                         std::string_view client_info);

  class RWLock;
  Option option_;
  VeskAPIs api_;
  std::unique_ptr<FullDuplexTCPClient> client_;
  std::unique_ptr<RWLock> rmu_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<VESK>> pool_;
  std::atomic<int64_t> cur_concurrent_{0};
  std::atomic<int64_t> max_concurrent_{0};
};

// Applies the defaults (written back into `option`), connects, and binds the table. The error
// is the connection's ("dial tcp4 127.0.0.1:9: connect: connection refused").
core::Result<std::shared_ptr<Instance>> NewInstance(Option& option);

// The process-wide instance made at start-up (a core::ProcessWide); null until set.
void SetInstance(std::shared_ptr<Instance> instance);
std::shared_ptr<Instance> GetInstance();

// The process-wide instance for a handler: a handler running before start-up set one is a
// programming fault (std::logic_error "the user/account service client is not started").
std::shared_ptr<Instance> StartedInstance();
// A player's record by a new call on StartedInstance (CallFailure when the call fails outright).
User LookUpUser(uint64_t uid);

}  // namespace vesk
