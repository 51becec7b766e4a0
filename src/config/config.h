// The service's configuration: one record, `EntityServer`, decoded from the YAML document that
// the remote configuration client fetches and watches. The current record sits behind one
// reader-writer lock; a change installs a new record whose sections are new objects, never
// changing one in place. Every accessor takes the read lock and returns a copy. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace config {

struct EntityLog {
  std::string Dir;
  std::string File;
  int64_t Level = 0;
  bool SaveFile = false;
  static constexpr std::string_view kTypeName = "config.EntityLog";
  static constexpr auto fields = std::tuple{
      core::Field{"Dir", &EntityLog::Dir, "dir"}, core::Field{"File", &EntityLog::File, "file"},
      core::Field{"Level", &EntityLog::Level, "level"},
      core::Field{"SaveFile", &EntityLog::SaveFile, "savefile"}};
};

struct EntityMysql {
  std::string Host;  // host:port
  std::string DBName;
  std::string User;
  std::string Password;
  int64_t MaxIdleConnection = 0;
  int64_t MaxConnection = 0;
  int64_t IOTimeout = 0;  // seconds each statement may wait for the server; 0: 30
  static constexpr std::string_view kTypeName = "config.EntityMysql";
  static constexpr auto fields =
      std::tuple{core::Field{"Host", &EntityMysql::Host, "host"},
                 core::Field{"DBName", &EntityMysql::DBName, "database"},
                 core::Field{"User", &EntityMysql::User, "username"},
                 core::Field{"Password", &EntityMysql::Password, "password", core::kSecret},
                 core::Field{"MaxIdleConnection", &EntityMysql::MaxIdleConnection, "max_idle"},
                 // The key's spelling is what deployed documents use.
                 core::Field{"MaxConnection", &EntityMysql::MaxConnection, "max_conncetion"},
                 core::Field{"IOTimeout", &EntityMysql::IOTimeout, "io_timeout"}};
};

struct EntityRedis {
  std::string Addr;  // host:port
  std::string Password;
  int64_t DB = 0;
  int64_t PoolSize = 0;
  int64_t PoolTimeout = 0;  // seconds; the read time-out
  static constexpr std::string_view kTypeName = "config.EntityRedis";
  static constexpr auto fields =
      std::tuple{core::Field{"Addr", &EntityRedis::Addr, "addr"},
                 core::Field{"Password", &EntityRedis::Password, "password", core::kSecret},
                 core::Field{"DB", &EntityRedis::DB, "db"},
                 core::Field{"PoolSize", &EntityRedis::PoolSize, "pool_size"},
                 core::Field{"PoolTimeout", &EntityRedis::PoolTimeout, "pool_timeout"}};
};

struct EntityPropServer {
  std::string Addr;  // host name or address, without port
  int64_t Port = 0;
  int64_t TimeOut = 0;
  std::string SendTable;  // 512 hexadecimal digits: the send substitution table; empty = default
  static constexpr std::string_view kTypeName = "config.EntityPropServer";
  static constexpr auto fields = std::tuple{
      core::Field{"Addr", &EntityPropServer::Addr, "addr"},
      core::Field{"Port", &EntityPropServer::Port, "port"},
      core::Field{"TimeOut", &EntityPropServer::TimeOut, "timeout"},
      core::Field{"SendTable", &EntityPropServer::SendTable, "send_table", core::kHidden}};
};

struct EntityBrand {
  int64_t ID = 0;
  std::string Tag;
  std::string Domain;
  std::string Name;
  int64_t Userfrom = 0;
  static constexpr std::string_view kTypeName = "config.EntityBrand";
  static constexpr auto fields = std::tuple{
      core::Field{"ID", &EntityBrand::ID, "id"}, core::Field{"Tag", &EntityBrand::Tag, "tag"},
      core::Field{"Domain", &EntityBrand::Domain, "domain"},
      core::Field{"Name", &EntityBrand::Name, "name"},
      core::Field{"Userfrom", &EntityBrand::Userfrom, "userfrom"}};
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string GroupID;
  std::string TopicPlayUser;
  std::string TopicGetui;
  std::string TopicMsg;
  std::string TopicFamilyGame;
  std::string TopicOpCard;
  int64_t MinBytes = 0;
  int64_t MaxBytes = 0;
  static constexpr std::string_view kTypeName = "config.KafkaConfig";
  static constexpr auto fields =
      std::tuple{core::Field{"Brokers", &KafkaConfig::Brokers, "brokers"},
                 core::Field{"GroupID", &KafkaConfig::GroupID, "groupid"},
                 core::Field{"TopicPlayUser", &KafkaConfig::TopicPlayUser, "topic_playuser"},
                 core::Field{"TopicGetui", &KafkaConfig::TopicGetui, "topic_getui"},
                 core::Field{"TopicMsg", &KafkaConfig::TopicMsg, "topic_msg"},
                 core::Field{"TopicFamilyGame", &KafkaConfig::TopicFamilyGame, "topic_familygame"},
                 core::Field{"TopicOpCard", &KafkaConfig::TopicOpCard, "topic_opcard"},
                 core::Field{"MinBytes", &KafkaConfig::MinBytes, "minbytes"},
                 core::Field{"MaxBytes", &KafkaConfig::MaxBytes, "maxbytes"}};
};

struct EntityAliLog {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string Project;
  std::string Topic;
  static constexpr std::string_view kTypeName = "config.EntityAliLog";
  static constexpr auto fields =
      std::tuple{core::Field{"Endpoint", &EntityAliLog::Endpoint, "endpoint"},
                 core::Field{"AccessKeyID", &EntityAliLog::AccessKeyID, "accessKeyId"},
                 core::Field{"AccessKeySecret", &EntityAliLog::AccessKeySecret, "accessKeySecret",
                             core::kSecret},
                 core::Field{"Project", &EntityAliLog::Project, "project"},
                 core::Field{"Topic", &EntityAliLog::Topic, "topic"}};
};

struct EntityVesk {
  std::string IP;
  int64_t Port = 0;
  int64_t MaxPoolSize = 0;
  std::string AppID;
  std::string AuthKey;
  static constexpr std::string_view kTypeName = "config.EntityVesk";
  static constexpr auto fields = std::tuple{
      core::Field{"IP", &EntityVesk::IP, "ip"}, core::Field{"Port", &EntityVesk::Port, "port"},
      core::Field{"MaxPoolSize", &EntityVesk::MaxPoolSize, "max_pool_size"},
      core::Field{"AppID", &EntityVesk::AppID, "app_id"},
      core::Field{"AuthKey", &EntityVesk::AuthKey, "auth_key", core::kSecret}};
};

// The root record. Sections are shared references to immutable objects; an absent section is
// a null reference.
struct EntityServer {
  int64_t Port = 0;
  bool FreeCard = false;
  bool Cross = false;
  std::string RunMode;
  int64_t MaxServerConn = 0;
  std::shared_ptr<const EntityLog> Log;
  std::shared_ptr<const EntityMysql> Mysql;
  std::shared_ptr<const EntityMysql> ZjMysql;
  std::shared_ptr<const EntityRedis> Redis;
  std::shared_ptr<const EntityRedis> Redis8;
  std::shared_ptr<const EntityPropServer> PropServer;
  std::shared_ptr<const EntityBrand> Brand;
  std::shared_ptr<const KafkaConfig> Kafka;
  std::shared_ptr<const EntityAliLog> Alilog;
  std::shared_ptr<const EntityVesk> Vesk;
  std::map<uint32_t, int64_t> RecordMount;
  std::string SignKey;     // 32 lowercase hexadecimal characters
  std::string DebugToken;  // empty: no token
  std::string DictHost;    // host:port of the dictionary file server; empty: no dictionary
  std::string AvatarOldDomain;
  std::string AvatarNewDomain;
  std::vector<std::string> SensitiveWords;  // brand 3's second word list for club names
  int64_t ShutdownGrace = 10;  // seconds a graceful stop waits for requests, then for producers
  int64_t ShutdownDelay = 0;   // seconds a stop keeps serving, not ready, before it drains
  int64_t OpsPort = 0;         // the operations port (health, readiness, metrics); 0: none
  std::string OpsAddr;         // its address; empty: 127.0.0.1

  // Seconds an Idempotency-Key's answer is kept, and its reservation at most held.
  int64_t IdempotencyTtl = 86400;
  int64_t IdempotencyLease = 120;
  static constexpr std::string_view kTypeName = "config.EntityServer";
  static constexpr auto fields = std::tuple{
      core::Field{"Port", &EntityServer::Port, "port"},
      core::Field{"FreeCard", &EntityServer::FreeCard, "freecard"},
      core::Field{"Cross", &EntityServer::Cross, "cross"},
      core::Field{"RunMode", &EntityServer::RunMode, "run_mode"},
      core::Field{"MaxServerConn", &EntityServer::MaxServerConn, "server_max_conn"},
      core::Field{"Log", &EntityServer::Log, "log"},
      core::Field{"Mysql", &EntityServer::Mysql, "mysql"},
      core::Field{"ZjMysql", &EntityServer::ZjMysql, "mysql_zhanji"},
      core::Field{"Redis", &EntityServer::Redis, "redis"},
      core::Field{"Redis8", &EntityServer::Redis8, "redis8"},
      core::Field{"PropServer", &EntityServer::PropServer, "propServer"},
      core::Field{"Brand", &EntityServer::Brand, "brand"},
      core::Field{"Kafka", &EntityServer::Kafka, "kafka"},
      core::Field{"Alilog", &EntityServer::Alilog, "alilog"},
      core::Field{"Vesk", &EntityServer::Vesk, "vesk"},
      core::Field{"RecordMount", &EntityServer::RecordMount, "recordmount"},
      core::Field{"SignKey", &EntityServer::SignKey, "sign_key", core::kSecret | core::kHidden},
      core::Field{"DebugToken", &EntityServer::DebugToken, "debug_token",
                  core::kSecret | core::kHidden},
      core::Field{"DictHost", &EntityServer::DictHost, "dict_host", core::kHidden},
      core::Field{"AvatarOldDomain", &EntityServer::AvatarOldDomain, "avatar_old_domain",
                  core::kHidden},
      core::Field{"AvatarNewDomain", &EntityServer::AvatarNewDomain, "avatar_new_domain",
                  core::kHidden},
      core::Field{"SensitiveWords", &EntityServer::SensitiveWords, "sensitive_words",
                  core::kHidden},
      core::Field{"ShutdownGrace", &EntityServer::ShutdownGrace, "shutdown_grace", core::kHidden},
      core::Field{"ShutdownDelay", &EntityServer::ShutdownDelay, "shutdown_delay", core::kHidden},
      core::Field{"OpsPort", &EntityServer::OpsPort, "ops_port", core::kHidden},
      core::Field{"OpsAddr", &EntityServer::OpsAddr, "ops_addr", core::kHidden},
      core::Field{"IdempotencyTtl", &EntityServer::IdempotencyTtl, "idempotency_ttl",
                  core::kHidden},
      core::Field{"IdempotencyLease", &EntityServer::IdempotencyLease, "idempotency_lease",
                  core::kHidden}};
};

// Loads the configuration through the remote configuration client, installs the change
// handler when that load succeeded, and prints the dump.
void Init();

// Installs `doc` (a YAML document, keys matched by their YAML names) as the current record
// as a change does (logging and Redis re-initialised where their settings changed, the dump
// printed), without the remote client and without refusing a document that lacks the redis
// section. A document that does not parse or decode changes nothing and returns the error.
// For tests and tools.
core::Error LoadYaml(const std::string& doc);

// Counts the records installed: a reader that keeps copies of settings for its hot path takes
// them again when this has changed since.
uint64_t Generation();

int64_t GetPort();
bool GetFreeCard();
bool GetCross();
std::string RunMode();  // "release" when empty
std::string GetSignKey();
std::string GetDebugToken();
std::string GetDictHost();
std::string GetAvatarOldDomain();
std::string GetAvatarNewDomain();
std::vector<std::string> GetSensitiveWords();  // empty unless configured
std::chrono::seconds GetShutdownGrace();       // 10 s when absent; never negative
std::chrono::seconds GetShutdownDelay();       // 0 when absent; never negative
int64_t GetOpsPort();                          // 0: no operations port
std::string GetOpsAddr();                      // "127.0.0.1" when empty
std::chrono::seconds GetIdempotencyTtl();      // 86400 s when absent or below 1
std::chrono::seconds GetIdempotencyLease();    // 120 s when absent or below 1

// Copies of the sections. A section the document lacks gives a default record; start-up checks
// the required sections first (MissingSections).
EntityLog GetLog();
EntityMysql GetMysql();
EntityRedis GetRedis();
EntityPropServer GetPropServer();
EntityBrand GetBrand();
KafkaConfig GetKafka();
EntityAliLog GetAlilog();
EntityVesk GetVesk();

// The YAML keys of the required sections (log, mysql, redis, propServer, brand, kafka,
// alilog, vesk) that the current record lacks, in that order.
std::vector<std::string> MissingSections();

// Called by the change handler, under the write lock, when the redis section changed; the
// Redis connections register it at start-up (the configuration knows nothing of Redis).
void OnRedisChange(std::function<core::Error(const EntityRedis&)> reinit);

// Tests: `log_init` replaces logs::Init in the change handler (empty restores it); `handled`
// is called after each change event, installed or refused.
void SetHooksForTest(std::function<void(const EntityLog&)> log_init, std::function<void()> handled);

}  // namespace config
