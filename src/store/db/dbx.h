// The service's one MySQL database: opened at start-up, closed at shutdown.
//
// `MysqlDB` is written by ConnMySQL before serving starts and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "store/db/db.h"

namespace dbx {

// The service's database; null until ConnMySQL succeeds.
extern db::Database* MysqlDB;

// Opens the pool for host ("host:port"; port 3306 when left out), database, user and password,
// with the connection string's settings "user:password@tcp(host)/database?charset=utf8mb4".
// maxIdle > 0 sets the idle maximum (else db::Pool::kDefaultMaxIdle); maxOpen > 0 the open
// maximum (else no limit); connections are never retired for age. Pings before it returns; on
// any failure MysqlDB is left as it was and the error is returned.
core::Error ConnMySQL(const std::string& host, const std::string& dbname, const std::string& user,
                      const std::string& password, int64_t maxIdle, int64_t maxOpen);

// Closes the pool if it is open, then writes "db close success!" to standard output. Only the
// first call in a process does anything.
void Close();

// "host:port" split; the port is 3306 when absent. False when the text is not an address.
bool SplitHostPort(const std::string& address, std::string& host, unsigned& port);

}  // namespace dbx
