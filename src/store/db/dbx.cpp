/*
 * Turns an address and credentials into a connection pool and publishes it through one
 * process-wide slot that the other functions read, replace or close. ConnMySQL parses the address
 * first, then opens and limits the pool, and fills the slot only after a ping succeeds.
 */
#include "store/db/dbx.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/process_wide.h"
#include "core/text.h"

namespace dbx {

namespace {
core::ProcessWide<db::Database, core::KeepReplaced::kYes> g_mysql;

core::Error NotAnAddress(const std::string& address) {
  return core::Error::New(text::Sprintf("dbx: %q is not a host:port address", address));
}
}  // namespace

// The raw pointer owns nothing, so callers rely on the slot to keep a database alive even after it
// is replaced.
db::Database* MysqlDB() { return g_mysql.Get().get(); }

std::shared_ptr<db::Database> SetMysqlDB(std::shared_ptr<db::Database> database) {
  return g_mysql.Set(std::move(database));
}

core::Result<HostPort> SplitHostPort(const std::string& address) {
  HostPort out;
  std::string& host = out.host;
  std::string_view a = address;
  std::string_view port_text;
  if (!a.empty() && a.front() == '[') {  // [v6]:port
    const auto close = a.find(']');
    if (close == std::string_view::npos) return NotAnAddress(address);
    // For "[::1]:3307" close is 4, so the host is the 3 characters "::1" and rest is ":3307".
    host.assign(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return NotAnAddress(address);
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = a.rfind(':');
    // Exactly one colon splits host from port; "::1" has its first at 0 and last at 1, so it is
    // all host.
    if (colon != std::string_view::npos && a.find(':') == colon) {
      host.assign(a.substr(0, colon));
      port_text = a.substr(colon + 1);
    } else {
      host.assign(a);  // no port, or a bare IPv6 address
    }
  }
  if (host.empty()) host = "127.0.0.1";
  // The second test sends "db1:" to the parser, which fails on empty text, instead of letting it
  // take the default port.
  if (!port_text.empty() || (a.size() && a.back() == ':')) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    // Checking end rejects trailing text such as "3306x".
    if (ec != std::errc() || end != port_text.data() + port_text.size() || p == 0 || p > 65535) {
      return NotAnAddress(address);
    }
    out.port = p;
  }
  return out;
}

core::Error ConnMySQL(const std::string& host, const std::string& dbname, const std::string& user,
                      const std::string& password, int64_t maxIdle, int64_t maxOpen,
                      int64_t ioTimeout) {
  auto address = SplitHostPort(host);
  if (!address) return address.error();
  db::ConnectOptions o;
  o.host = std::move(address->host);
  o.port = address->port;
  o.user = user;
  o.password = password;
  o.database = dbname;
  if (ioTimeout > 0) o.io_timeout = std::chrono::seconds(std::min<int64_t>(ioTimeout, 1 << 20));
  auto pool = db::Pool::Open(std::move(o));
  // Clamping to 1048576 before the cast keeps a large int64_t from being truncated to int.
  if (maxIdle > 0) pool->SetMaxIdleConns(static_cast<int>(std::min<int64_t>(maxIdle, 1 << 20)));
  if (maxOpen > 0) pool->SetMaxOpenConns(static_cast<int>(std::min<int64_t>(maxOpen, 1 << 20)));
  // Open has not connected yet, so an unreachable host or refused login first shows here.
  if (auto err = pool->Ping()) {
    pool->Close();
    return err;
  }
  g_mysql.Set(std::make_shared<db::Database>("", std::move(pool)));
  return {};
}

void Close() {
  // Once per process: start-up's guard and an explicit close at shutdown may both call it.
  static std::once_flag once;
  // The flag is spent even when no database is installed.
  std::call_once(once, [] {
    if (auto d = g_mysql.Get()) d->Close();
    std::fputs("db close success!", stdout);
    std::fflush(stdout);
  });
}

}  // namespace dbx
