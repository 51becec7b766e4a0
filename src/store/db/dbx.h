// The service's one MySQL database: opened at start-up, closed at shutdown.
//
// The database is a process-wide instance (core::ProcessWide): ConnMySQL installs it before
// serving starts and MysqlDB() reads it from any thread without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "store/db/db.h"

namespace dbx {

// The service's database; null until ConnMySQL succeeds. One installed later (tests reconnect)
// replaces it, and the replaced one stays valid for whoever still holds it.
db::Database* MysqlDB();

// Opens the pool for host ("host:port"; port 3306 when left out), database, user and password,
// with the connection string's settings "user:password@tcp(host)/database?charset=utf8mb4".
// maxIdle > 0 sets the idle maximum (else db::Pool::kDefaultMaxIdle); maxOpen > 0 the open
// maximum (else no limit); connections are never retired for age. ioTimeout > 0 bounds, in
// seconds, each wait of a statement for the server (else db::ConnectOptions' 30 s). Pings
// before it returns; on any failure MysqlDB is left as it was and the error is returned.
core::Error ConnMySQL(const std::string& host, const std::string& dbname, const std::string& user,
                      const std::string& password, int64_t maxIdle, int64_t maxOpen,
                      int64_t ioTimeout = 0);

// Installs `database` in place of the current one and returns the one it replaced (tests that
// point the service at a database of their own, and put the previous one back).
std::shared_ptr<db::Database> SetMysqlDB(std::shared_ptr<db::Database> database);

// Closes the pool if it is open, then writes "db close success!" to standard output. Only the
// first call in a process does anything.
void Close();

struct HostPort {
  std::string host;
  unsigned port = 3306;
};

// "host:port" split; the port is 3306 when absent, the host 127.0.0.1 when empty. Fails when
// the text is not an address.
core::Result<HostPort> SplitHostPort(const std::string& address);

}  // namespace dbx
