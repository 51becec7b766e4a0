// The read/write time-out against a private MariaDB server frozen with SIGSTOP.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "store/db/driver.h"
#include "support/database.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr seconds kTimeout{2};
// Connector/C and the pool's bookkeeping on top of the time-out itself.
constexpr auto kBound = kTimeout + std::chrono::milliseconds(1500);

// Thaws the server after `after`, or when destroyed, however the test ends: without a bound a
// frozen server would hold the calls for ever, and this turns that fault into a failure.
class ThawLater {
 public:
  ThawLater(testsupport::PrivateMariaDB& server, seconds after)
      : server_(server), thread_([this, after] {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, after, [&] { return done_; });
          server_.Resume();
        }) {}
  ~ThawLater() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  testsupport::PrivateMariaDB& server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(DbTimeoutTest, FrozenServerFailsStatementsWithinTheTimeOut) {
  testsupport::PrivateMariaDB server;
  db::ConnectOptions options = server.Options();
  options.io_timeout = kTimeout;
  auto pool = db::Pool::Open(options);
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id INT PRIMARY KEY, n INT)").has_value());
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (1, 0)").has_value());
  // A transaction under way with a row changed, and an idle connection in the pool.
  auto tx = pool->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  ASSERT_TRUE(tx->Exec("UPDATE t SET n = 1 WHERE id = ?", 1).has_value());
  ASSERT_TRUE(pool->Exec("SELECT 1").has_value());
  ASSERT_EQ(pool->Stats().open, 2);

  server.Pause();
  ThawLater thaw(server, seconds(15));
  struct Case {
    const char* name;
    std::function<core::Error()> call;
  } cases[] = {
      {"a statement on a pooled connection",
       [&] { return pool->Exec("SELECT n FROM t WHERE id = ?", 1).error(); }},
      {"a statement in a transaction",
       [&] { return tx->Exec("UPDATE t SET n = 3 WHERE id = ?", 1).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = steady_clock::now();
    core::Error err = c.call();
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("within the 2s read/write time-out"), std::string::npos)
        << err.Text();
    EXPECT_GE(took, kTimeout - std::chrono::milliseconds(300));
    EXPECT_LT(took, kBound);
  }
  // Both connections are done for: the pooled one was discarded, the transaction's is broken.
  EXPECT_EQ(pool->Stats().idle, 0);
  const auto start = steady_clock::now();
  EXPECT_TRUE(tx->Commit());
  EXPECT_LT(steady_clock::now() - start, kBound);
  EXPECT_EQ(pool->Stats().open, 0);

  server.Resume();
  // The server rolled the transaction back when it found the connection closed (having run,
  // perhaps, the statement it had received): the row is unlocked and unchanged.
  int64_t n = -1;
  ASSERT_TRUE(testsupport::Await([&] {
    auto r = pool->Exec("UPDATE t SET n = n + 10 WHERE id = ?", 1);
    return r.has_value();
  }));
  ASSERT_FALSE(pool->QueryRow("SELECT n FROM t WHERE id = ?", 1).Scan(&n));
  EXPECT_EQ(n, 10);
}

}  // namespace
