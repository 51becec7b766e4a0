// Redis connections: the service's default client, connected by Init at start-up and again
// whenever the configuration's redis section changes.
//
// A client is a small pool of connections to one server and database, made on demand. Each
// connection authenticates with the password and selects the database when it is made; one that
// the server closed is noticed before reuse and replaced; one that failed or timed out is
// dropped. Commands are not retried. A connection given a command by Send reads its reply before
// its next use.
//
// Thread contract: everything here is thread-safe. Inits run one at a time; while one connects
// and pings, Client() gives the previous client. Lifetime: a client lives while anyone holds
// it; a replaced default client stays usable by the calls that hold it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace redis {

// The prefix of every key the service keeps for itself (the dissolution journal, idempotency
// keys), so that they never meet the game side's keys and one SCAN finds them all.
inline constexpr std::string_view kServiceKeyPrefix = "club-admin:";

// One reply of the server.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;  // status, error or string
  std::vector<Reply> elements;
};

struct Options {
  std::string addr = "127.0.0.1:6379";  // host:port; port 6379 when left out
  std::string password;                 // empty: no AUTH; secret, never printed
  int64_t db = 0;
  int pool_size = 0;                          // <= 0: kDefaultPoolSize
  std::chrono::milliseconds read_timeout{0};  // <= 0: kDefaultReadTimeout; also the write time-out
};

class RedisClient {
 public:
  // Connections when the pool size is 0 or less: ten serve the few Redis writes of the service
  // with room to spare, and keep a misconfiguration from opening hundreds.
  static constexpr int kDefaultPoolSize = 10;
  // Read (and write) time-out when it is 0 or less: 3 s, a bound on a stuck server that a
  // healthy one never comes near.
  static constexpr std::chrono::seconds kDefaultReadTimeout{3};
  // Connect time-out (TCP connect, AUTH and SELECT each): 5 s, so a re-initialisation, which
  // holds the configuration's write lock, ends soon when the address is wrong.
  static constexpr std::chrono::seconds kConnectTimeout{5};
  // How long a command waits for a free connection when all are busy: the read time-out plus
  // one second, long enough for a busy connection's command to finish.
  static constexpr std::chrono::seconds kExtraPoolWait{1};

  explicit RedisClient(Options options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command and waits for its reply. An error reply of the server is an error whose
  // text is the server's; a time-out is an error naming it.
  core::Result<Reply> Do(std::span<const std::string> args);
  core::Result<Reply> Do(std::initializer_list<std::string_view> args);
  // Writes one command and returns without waiting for its reply: the reply is read when its
  // connection is next taken (a client freed before then drops it unread), and a failure is then
  // logged as "redis: <what>: <error>". An error here means the command was not written. For
  // writes whose caller has nothing to do with the reply, so that they cost no round trip.
  core::Error Send(std::span<const std::string> args, std::string what);

  core::Error Ping();
  core::Result<int64_t> SAdd(std::string_view key, std::span<const std::string> members);
  core::Result<int64_t> SUnionStore(std::string_view dest, std::span<const std::string> keys);
  core::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl);
  core::Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value);
  core::Result<int64_t> ZAdd(std::string_view key, double score, std::string_view member);
  core::Result<int64_t> ZRemRangeByScore(std::string_view key, std::string_view min,
                                         std::string_view max);

  const Options& options() const { return options_; }
  // Connections open now (busy or idle).
  int OpenConnections() const;

  struct Impl;

 private:
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// Makes a client for addr, password, database db, poolSize connections and a read time-out of
// poolTimeout seconds, and pings it. On success it becomes the default
// client; on failure the previous default stays and the ping's error is returned.
core::Error Init(const std::string& addr, const std::string& password, int64_t db, int64_t poolSize,
                 int64_t poolTimeout);

// The default client; null before the first successful Init.
std::shared_ptr<RedisClient> Client();

}  // namespace redis
