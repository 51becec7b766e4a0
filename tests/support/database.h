// The MariaDB servers of the tests: connection options for the one scripts/test starts (CLUB_*
// variables), a scratch database per test binary loaded from $CLUB_SCHEMA_DIR/*.sql, and a
// private MariaDB server for tests that restart or stop one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "store/db/db.h"
#include "store/db/dbx.h"
#include "support/env.h"
#include "support/net.h"

namespace testsupport {

inline db::ConnectOptions Options(const std::string& database = {}) {
  db::ConnectOptions o;
  auto address = dbx::SplitHostPort(Env("CLUB_MYSQL_ADDR"));
  EXPECT_TRUE(address.has_value()) << address.error().Text();
  o.host = address->host;
  o.port = address->port;
  o.user = Env("CLUB_MYSQL_USER");
  o.password = Env("CLUB_MYSQL_PASSWORD");
  o.database = database;
  return o;
}

// The statements of a schema file: split at a ';' that ends a line; "--" lines dropped.
inline std::vector<std::string> SchemaStatements(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line, cur;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    cur += line + "\n";
    const auto last = line.find_last_not_of(" \t\r");
    if (line[last] == ';') {
      cur.erase(cur.find_last_of(';'));
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

// A database of its own for one test binary, with the schema loaded; dropped on destruction.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& prefix) {
    name_ = text::Sprintf("%s_%d", prefix, ::getpid());
    admin_ = db::Pool::Open(Options());
    (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    auto r = admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    pool_ = db::Pool::Open(Options(name_));
    const std::string dir = Env("CLUB_SCHEMA_DIR");
    std::vector<std::filesystem::path> files;
    if (!dir.empty()) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".sql") files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      for (const auto& stmt : SchemaStatements(f)) {
        auto r2 = pool_->Exec(stmt);
        EXPECT_TRUE(r2.has_value()) << f << ": " << r2.error().Text();
      }
    }
  }
  ~ScratchDatabase() {
    pool_->Close();
    (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    admin_->Close();
  }
  const std::string& name() const { return name_; }
  const std::shared_ptr<db::Pool>& pool() const { return pool_; }

 private:
  std::string name_;
  std::shared_ptr<db::Pool> admin_;
  std::shared_ptr<db::Pool> pool_;
};

// A scratch database that the process-wide MySQL pool (dbx::MysqlDB) is connected to, with
// `max_idle` and `max_open` connections, for the code that reads that pool.
class DbxScratch : public ScratchDatabase {
 public:
  DbxScratch(const std::string& prefix, int max_idle, int max_open) : ScratchDatabase(prefix) {
    const core::Error err = dbx::ConnMySQL(Env("CLUB_MYSQL_ADDR"), name(), Env("CLUB_MYSQL_USER"),
                                           Env("CLUB_MYSQL_PASSWORD"), max_idle, max_open);
    EXPECT_FALSE(err) << err.Text();
  }
};

inline int Shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A MariaDB server of the test's own, started as scripts/stack.sh starts the shared one, with
// the user of the shared one; Restart stops and starts it on the same port and data.
class PrivateMariaDB {
 public:
  PrivateMariaDB() {
    dir_ = std::filesystem::temp_directory_path() / text::Sprintf("store-mariadb-%d", ::getpid());
    // One private server is set up at a time across the test processes: many installs at once on
    // a busy machine made some take longer than any sensible wait. The wait is bounded, so that
    // a holder that hangs fails its own test only.
    const int lock = ::open("/tmp/club-private-mariadb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    for (int i = 0; lock >= 0 && i < 2400 && ::flock(lock, LOCK_EX | LOCK_NB) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // An install that fails is tried once more on a clean directory before the test fails.
    bool installed = false;
    for (int attempt = 0; attempt < 2 && !installed; ++attempt) {
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      installed =
          Shell(text::Sprintf(
              "mariadb-install-db --no-defaults --datadir='%s/mysql' --user=\"$(id -un)\" "
              "--auth-root-authentication-method=socket --skip-test-db >'%s/install.log' 2>&1",
              dir_.string(), dir_.string())) == 0;
      if (!installed) {
        const std::string why = Errors(dir_ / "install.log") + Tail(dir_ / "install.log");
        if (attempt == 0) {
          std::cerr << "mariadb-install-db failed, trying once more:\n" << why;
        } else {
          ADD_FAILURE() << "mariadb-install-db failed twice:\n" << why;
        }
      }
    }
    // A port that looked free can be taken before the server binds it: then another one. A
    // server that failed for another reason is not tried again.
    bool started = false;
    for (int attempt = 0; installed && attempt < 5 && !started; ++attempt) {
      port_ = testsupport::FreePort();
      started = Start(/*quiet=*/true);
      if (!started && !PortClash()) break;
    }
    if (installed && !started) {
      ADD_FAILURE() << "private mariadbd did not start:\n" << Tail(dir_ / "mariadbd.log");
    }
    if (lock >= 0) ::close(lock);
    if (!started) return;  // the test fails at its first statement, at once
    const int rc2 =
        Shell(text::Sprintf("mariadb --no-defaults -uroot --socket='%s/mysqld.sock' -e \""
                            "CREATE USER 'club'@'%%' IDENTIFIED BY 'private-pass'; "
                            "GRANT ALL PRIVILEGES ON *.* TO 'club'@'%%'; CREATE DATABASE club;\"",
                            dir_.string()));
    EXPECT_EQ(rc2, 0);
  }
  ~PrivateMariaDB() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  db::ConnectOptions Options() const {
    db::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<unsigned>(port_);
    o.user = "club";
    o.password = "private-pass";
    o.database = "club";
    return o;
  }

  void Restart() {
    Stop();
    Start(/*quiet=*/false);
  }

  // Freezes the server (SIGSTOP) and returns once every thread of it has stopped: connections
  // stay open, nothing answers. Resume thaws it.
  void Pause() {
    EXPECT_EQ(Signal("STOP"), 0);
    EXPECT_EQ(Shell(text::Sprintf(
                  "pid=$(cat '%s/server.pid'); for i in $(seq 1 500); do "
                  "[ \"$(cat /proc/$pid/task/*/stat | awk '$3 != \"T\" && $3 != \"t\"' | wc -l)\" "
                  "= 0 ] && exit 0; sleep 0.01; done; exit 1",
                  dir_.string())),
              0);
  }
  void Resume() { EXPECT_EQ(Signal("CONT"), 0); }

  // Starts the server on its port and data and waits until it answers or ends; false when it did
  // not come up (a failure of the test unless `quiet`).
  bool Start(bool quiet = false) {
    const int rc = Shell(text::Sprintf(
        "mariadbd --no-defaults --datadir='%s/mysql' --socket='%s/mysqld.sock' "
        "--pid-file='%s/mysqld.pid' --port=%d --bind-address=127.0.0.1 --user=\"$(id -un)\" "
        "--skip-log-bin --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=32M "
        "--character-set-server=utf8mb4 --log-error='%s/mariadbd.log' >/dev/null 2>&1 & "
        "echo $! >'%s/server.pid'; "
        "pid=$(cat '%s/server.pid'); for i in $(seq 1 1200); do "
        "  mariadb --no-defaults -uroot --socket='%s/mysqld.sock' -e 'SELECT 1' >/dev/null 2>&1 "
        "  && exit 0; kill -0 $pid 2>/dev/null || exit 1; sleep 0.1; done; exit 1",
        dir_.string(), dir_.string(), dir_.string(), port_, dir_.string(), dir_.string(),
        dir_.string(), dir_.string()));
    if (rc != 0 && !quiet) {
      ADD_FAILURE() << "private mariadbd did not start:\n" << Tail(dir_ / "mariadbd.log");
    }
    return rc == 0;
  }
  // Stops the server (SIGTERM, then SIGKILL after 30 s) and waits until it has ended.
  void Stop() {
    Shell(text::Sprintf(
        "pid=$(cat '%s/server.pid' 2>/dev/null) || exit 0; kill $pid 2>/dev/null; "
        "for i in $(seq 1 300); do kill -0 $pid 2>/dev/null || exit 0; sleep 0.1; done; "
        "kill -9 $pid",
        dir_.string()));
  }

 private:
  // Whether the last start failed because another process took the port first.
  bool PortClash() const {
    return Shell(text::Sprintf("grep -qE 'Address already in use|Do you already have another' "
                               "'%s/mariadbd.log'",
                               dir_.string())) == 0;
  }

  // The lines of a log that say what went wrong (the generic advice that follows them in
  // mariadb-install-db's output says nothing).
  static std::string Errors(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line, out;
    for (int n = 0; std::getline(in, line) && n < 40;) {
      if (line.find("ERROR") != std::string::npos || line.find("rror:") != std::string::npos ||
          line.find("[Warning]") != std::string::npos) {
        out += line + "\n";
        ++n;
      }
    }
    return out;
  }

  // The last lines of a log of the server's, for a failure's message (the directory goes away).
  static std::string Tail(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line, out;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
      out += lines[i] + "\n";
    }
    return out;
  }
  int Signal(const char* name) {
    return Shell(text::Sprintf("kill -%s \"$(cat '%s/server.pid')\"", name, dir_.string()));
  }
  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace testsupport
