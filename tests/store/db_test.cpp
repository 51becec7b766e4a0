// The SQL access layer against a real MariaDB server.
#include "store/db/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "store/db/dbx.h"
#include "store/db/queue.h"
#include "support/database.h"

namespace {

using testsupport::Await;

// Runs SQL against a scratch database through pools, transactions, the record mapper and the
// statement queue, and compares values, error texts and connection counts. The scratch database is
// made once and shared by the fixture's tests; SetUp opens a new pool on it and empties the table
// kinds, so a test starts without the rows of the one before. Tests that change limits or kill
// connections open further pools, so the fixture's own pool keeps its settings. The queue and the
// handle behind dbx::MysqlDB are shared by the whole process, which is why the queue tests drain
// and stop it before they read results.
class DbTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the database is made at that
  // point and not during static initialisation.
  static void SetUpTestSuite() { scratch_ = new testsupport::ScratchDatabase("store_db_test"); }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  // The first test creates the table and later ones find it there, hence IF NOT EXISTS. The pool
  // must be open before Exec, which goes through database_.
  void SetUp() override {
    database_.DB = db::Pool::Open(testsupport::Options(scratch_->name()));
    Must(
        Exec("CREATE TABLE IF NOT EXISTS kinds (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
             "name VARCHAR(200) NULL, n INT NULL, u INT UNSIGNED NULL, f DOUBLE NULL, "
             "flag VARCHAR(10) NULL, body MEDIUMTEXT NULL, at DATETIME NULL)"));
    // TRUNCATE also resets the auto-increment counter, which a DELETE would leave where it was.
    Must(Exec("TRUNCATE TABLE kinds"));
  }
  void TearDown() override { database_.Close(); }

  core::Result<db::ExecResult> Exec(const std::string& q) { return database_.Exec(q); }
  // A failed ASSERT returns from this helper alone; the calling test is marked as failed but goes
  // on with its next line.
  static void Must(const core::Result<db::ExecResult>& r) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // The server's id of the connection that runs the statement.
  static int64_t ConnectionId(db::Pool& pool) {
    // Stays 0 when the query fails, so a caller can tell a failed lookup from a real connection
    // id. EXPECT is used below because ASSERT cannot be used in a function that returns a value.
    int64_t id = 0;
    EXPECT_FALSE(pool.QueryRow("SELECT CONNECTION_ID()").Scan(&id));
    return id;
  }

  static testsupport::ScratchDatabase* scratch_;
  db::Database database_;
};
testsupport::ScratchDatabase* DbTest::scratch_ = nullptr;

// Insert gives the new id with an error, Update and Delete give a row count with an error. The
// consecutive ids rely on nothing else inserting into kinds between the two statements.
TEST_F(DbTest, InsertUpdateDeleteReportIdsAndChangedRows) {
  auto [id1, e1] = database_.Insert("INSERT INTO kinds (name, n) VALUES (?, ?)", "a", 1);
  auto [id2, e2] = database_.Insert("INSERT INTO kinds (name, n) VALUES (?, ?)", "b", 2);
  ASSERT_FALSE(e1) << e1.Text();
  ASSERT_FALSE(e2);
  EXPECT_EQ(id2, id1 + 1);

  // Changed rows, not matched rows: a row that already holds the value counts 0.
  EXPECT_EQ(database_.Update("UPDATE kinds SET n = ? WHERE id = ?", 5, id1).first, 1);
  EXPECT_EQ(database_.Update("UPDATE kinds SET n = ? WHERE id = ?", 5, id1).first, 0);
  // No row has this id. That is a count of 0 and not an error, so a caller cannot tell it from a
  // row that already held the value.
  EXPECT_EQ(database_.Update("UPDATE kinds SET n = ? WHERE id = ?", 5, 999999).first, 0);
  // The range starts at id1 and so takes in id1 and id1 + 1: two rows.
  EXPECT_EQ(database_.Delete("DELETE FROM kinds WHERE id >= ?", id1).first, 2);

  // No auto-increment column: id 0.
  Must(Exec("CREATE TABLE IF NOT EXISTS plain (k INT PRIMARY KEY)"));
  // SetUp empties kinds but not this table, and a leftover key 7 would make the first insert below
  // fail.
  Must(Exec("DELETE FROM plain"));
  auto [id3, e3] = database_.Insert("INSERT INTO plain (k) VALUES (?)", 7);
  EXPECT_FALSE(e3);
  EXPECT_EQ(id3, 0);

  // Failures give -1 and the server's error.
  auto [id4, e4] = database_.Insert("INSERT INTO plain (k) VALUES (?)", 7);
  // Key 7 is in the table by now, so the primary key rejects the second insert with MySQL's
  // duplicate-entry error, 1062.
  EXPECT_EQ(id4, -1);
  EXPECT_NE(e4.Text().find("Error 1062"), std::string::npos) << e4.Text();
  auto [n5, e5] = database_.Update("UPDATE nowhere SET x = 1");
  EXPECT_EQ(n5, -1);
  EXPECT_NE(e5.Text().find("nowhere"), std::string::npos) << e5.Text();
  // The wrong number of arguments is refused before anything runs.
  auto [n6, e6] = database_.Update("UPDATE kinds SET n = ? WHERE id = ?", 1);
  EXPECT_EQ(n6, -1);
  EXPECT_EQ(e6.Text(), "sql: expected 2 arguments, got 1");
}

// Sends two awkward strings through placeholders and reads them back unchanged. The read also
// needs kinds to be there still, so it would fail if the DROP in the first string had been run as
// SQL.
TEST_F(DbTest, ArgumentsAreBoundNeverSpliced) {
  // The quote would end a literal, the dashes would start a comment, the backslash would escape
  // what follows and the question mark would count as one more placeholder, if the value were
  // pasted into the statement text.
  const std::string hostile = "x'); DROP TABLE kinds; -- \\ \" ?";
  // The emoji takes four bytes in UTF-8, more than MySQL's three-byte utf8 character set can hold,
  // so the connection and the column both have to use the full set.
  const std::string utf8 = "亲友圈😀";
  auto [id, err] = database_.Insert("INSERT INTO kinds (name, body) VALUES (?, ?)", hostile, utf8);
  ASSERT_FALSE(err) << err.Text();
  std::string name, body;
  ASSERT_FALSE(
      database_.QueryRow("SELECT name, body FROM kinds WHERE id = ?", id).Scan(&name, &body));
  EXPECT_EQ(name, hostile);
  EXPECT_EQ(body, utf8);
}

// The type of the destination pointer decides how a column's text is converted. One row holds a
// value in the scanned columns and the other holds NULL in them, so the successful conversions and
// the NULL handling are checked on the same table.
TEST_F(DbTest, ScanConvertsTextByDestination) {
  Must(
      Exec("INSERT INTO kinds (name, n, u, f, flag, at) VALUES "
           "('abc', -7, 4000000000, 2.5, 'true', '2021-12-31 10:47:06'), "
           "(NULL, NULL, NULL, NULL, NULL, NULL)"));
  std::string name, at;
  int8_t n = 0;
  uint32_t u = 0;
  double f = 0;
  bool flag = false;
  ASSERT_FALSE(database_.QueryRow("SELECT name, n, u, f, flag, at FROM kinds ORDER BY id LIMIT 1")
                   .Scan(&name, &n, &u, &f, &flag, &at));
  EXPECT_EQ(name, "abc");
  EXPECT_EQ(n, -7);
  // This is above the signed 32-bit maximum of 2147483647, so it would not survive a conversion
  // through int32.
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(f, 2.5);
  EXPECT_TRUE(flag);
  EXPECT_EQ(at, "2021-12-31 10:47:06");  // date and time columns arrive as text

  // Both destinations start with content, so the checks below show that Scan clears them on NULL
  // and does not just leave them alone.
  std::optional<std::string> maybe = "x";
  std::vector<uint8_t> bytes{1};
  ASSERT_FALSE(
      database_.QueryRow("SELECT name, body FROM kinds WHERE name IS NULL").Scan(&maybe, &bytes));
  EXPECT_FALSE(maybe.has_value());
  EXPECT_TRUE(bytes.empty());

  std::string text;
  int64_t wide = 0;
  int8_t narrow = 0;
  // The queries fail in Scan for different reasons: NULL into a plain string, text that is no
  // number, 300 against the int8 maximum of 127, two columns for one destination, and no row at
  // all. The error names the column by index and name when a conversion is at fault.
  struct Case {
    const char* query;
    db::Dest dest;
    const char* error;
  } cases[] = {
      {"SELECT name FROM kinds WHERE name IS NULL", &text,
       "sql: Scan error on column index 0, name \"name\": converting NULL to string is "
       "unsupported"},
      {"SELECT name FROM kinds WHERE name = 'abc'", &wide,
       "sql: Scan error on column index 0, name \"name\": converting \"abc\" to int64: invalid "
       "syntax"},
      {"SELECT 300 AS v", &narrow,
       "sql: Scan error on column index 0, name \"v\": converting \"300\" to int8: value out of "
       "range"},
      {"SELECT 1, 2", &wide, "sql: expected 2 destination arguments in Scan, not 1"},
      {"SELECT name FROM kinds WHERE id < 0", &text, "sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    // A pointer with the count 1 hands over exactly one destination, which is what makes the
    // two-column query fail on the count.
    EXPECT_EQ(database_.QueryRow(c.query).ScanList({&c.dest, 1}).Text(), c.error) << c.query;
  }
  // An empty result can also be recognised by comparing with ErrNoRows, so callers need not match
  // the text.
  EXPECT_TRUE(database_.QueryRow("SELECT 1 FROM kinds WHERE id < 0").Scan(&f) == db::ErrNoRows);
}

// A record for Query2. The fields tuple ties members to column keys, and the mapping goes by that
// key, not by the member's name or the column's position. One member has no key and two share one,
// to pin down both edge cases.
struct Mapped {
  int64_t ID = 0;
  std::string Name;
  int8_t N = 0;
  uint32_t U = 0;
  double F = 0;
  // Starts as true so that a false read back for a NULL column must have been written by the
  // mapper.
  bool Flag = true;
  std::vector<uint8_t> Body;
  std::string At;
  int64_t Untagged = 0;
  std::string Twice;  // two fields with one key: the later wins
  std::string Twice2;
  static constexpr auto fields = std::tuple{core::Field{"ID", &Mapped::ID, "id"},
                                            core::Field{"Name", &Mapped::Name, "name"},
                                            core::Field{"N", &Mapped::N, "n"},
                                            core::Field{"U", &Mapped::U, "u"},
                                            core::Field{"F", &Mapped::F, "f"},
                                            core::Field{"Flag", &Mapped::Flag, "flag"},
                                            core::Field{"Body", &Mapped::Body, "body"},
                                            core::Field{"At", &Mapped::At, "at"},
                                            core::Field{"Untagged", &Mapped::Untagged},
                                            core::Field{"Twice", &Mapped::Twice, "dup"},
                                            core::Field{"Twice2", &Mapped::Twice2, "dup"}};
};

// Row 1 holds ordinary values, row 2 NULLs, row 3 the text 'false' and row 4 texts that do not fit
// their fields. The column nobody matches no key and is passed over without an error.
TEST_F(DbTest, Query2MapsColumnsOntoFieldsByKey) {
  Must(
      Exec("INSERT INTO kinds (id, name, n, u, f, flag, body, at) VALUES "
           "(1, 'one', 300, 7, 1.25, '0', 'raw', '2021-12-31 10:47:06'), "
           "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
           "(3, 'three', NULL, NULL, NULL, 'false', NULL, NULL), "
           "(4, 'four', NULL, NULL, NULL, 'x', NULL, NULL)"));
  // Nine elements to begin with and four afterwards: the result replaces the old content and is
  // not appended to it.
  std::vector<Mapped> out(9);
  // IF turns n into the text 'abc' for row 4, which an INT column could not store itself. The
  // destination comes before the statement's arguments, so the 0 is bound to id > ? and all four
  // rows match.
  ASSERT_FALSE(
      database_.Query2("SELECT id, name, IF(id = 4, 'abc', n) AS n, u, f, flag, body, at, 5 AS "
                       "Untagged, 'extra' AS nobody, 'd' AS dup "
                       "FROM kinds WHERE id > ? ORDER BY id",
                       &out, 0));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Name, "one");
  // Query2 is laxer than Scan, which refuses 300 for an int8: it keeps the low eight bits, 300 -
  // 256 = 44.
  EXPECT_EQ(out[0].N, 44);  // 300 in eight bits
  EXPECT_EQ(out[0].U, 7u);
  EXPECT_EQ(out[0].F, 1.25);
  EXPECT_TRUE(out[0].Flag);  // "0" is not "false"
  EXPECT_EQ(std::string(out[0].Body.begin(), out[0].Body.end()), "raw");
  EXPECT_EQ(out[0].At, "2021-12-31 10:47:06");
  EXPECT_EQ(out[0].Untagged, 0);  // a field without a key takes no column
  EXPECT_EQ(out[0].Twice, "");
  EXPECT_EQ(out[0].Twice2, "d");
  // NULL gives the zero value of every kind.
  EXPECT_EQ(out[1].ID, 2);
  EXPECT_EQ(out[1].Name, "");
  EXPECT_EQ(out[1].N, 0);
  EXPECT_FALSE(out[1].Flag);
  EXPECT_TRUE(out[1].Body.empty());
  EXPECT_FALSE(out[2].Flag);  // "false"
  EXPECT_TRUE(out[3].Flag);   // any other text
  // A text that is no number gives 0 and the query as a whole still succeeds, while Scan reports
  // an invalid-syntax error for the same mismatch.
  EXPECT_EQ(out[3].N, 0);     // does not parse

  // The destination must be a pointer to a vector of records; a failure leaves it alone.
  std::vector<int64_t> numbers{9};
  Mapped one;
  // The vector itself is passed here, not its address. This is reported at run time as an error,
  // so a forgotten ampersand compiles.
  EXPECT_EQ(database_.Query2("SELECT id FROM kinds", out).Text(),
            "db: Query2 destination is not a reference");
  EXPECT_EQ(database_.Query2("SELECT id FROM kinds", &one).Text(),
            "db: Query2 destination is a reference, but not to a list");
  EXPECT_EQ(database_.Query2("SELECT id FROM kinds", &numbers).Text(),
            "db: Query2 destination is a reference to a list, but not of records");
  // A null pointer of the right type is refused with the same text as a pointer to something that
  // is no list.
  EXPECT_EQ(
      database_.Query2("SELECT id FROM kinds", static_cast<std::vector<Mapped>*>(nullptr)).Text(),
      "db: Query2 destination is a reference, but not to a list");
  // Here the destination is fine and the statement fails on an unknown column; the four rows read
  // earlier must still be in out.
  EXPECT_FALSE(database_.Query2("SELECT nothing FROM kinds", &out).ok());
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(numbers, std::vector<int64_t>{9});
}

// Rows come back as maps from column name to text, and the getters convert on demand. Absent and
// unconvertible values both read as zero, so code that must tell them apart has to ask Exist
// first.
TEST_F(DbTest, SelectGivesTextMapsAndSelectOneAnEmptyRowForNoRows) {
  Must(Exec("INSERT INTO kinds (id, name, n) VALUES (1, 'one', 11), (2, NULL, 22)"));
  auto all = database_.Select("SELECT id, name, n FROM kinds ORDER BY id");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Get("name"), "one");
  EXPECT_EQ((*all)[0].GetInt("n"), 11);
  // A NULL column is present with an empty text, so Exist separates it from a missing column but
  // not from a stored empty string.
  EXPECT_TRUE((*all)[1].Exist("name"));
  EXPECT_EQ((*all)[1].Get("name"), "");  // NULL
  EXPECT_FALSE((*all)[1].Exist("missing"));
  EXPECT_EQ((*all)[1].GetInt64("missing"), 0);

  auto one = database_.SelectOne("SELECT id FROM kinds WHERE id = ?", 2);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->GetInt64("id"), 2);
  // Finding no row is a success with an empty map. Callers have to test empty(), because the
  // result carries no error.
  auto none = database_.SelectOne("SELECT id FROM kinds WHERE id = ?", 99);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto bad = database_.Select("SELECT nothing FROM kinds");
  EXPECT_FALSE(bad.has_value());

  db::OneRow row;
  // The whole text must be a number: "12x" gives 0, not 12.
  row.Set("k", "12x");
  EXPECT_EQ(row.GetInt("k"), 0);
  EXPECT_EQ(db::Atoi("42"), 42);
  // The lowest 64-bit value still parses. The next text is one above the highest,
  // 9223372036854775807, and falls back to the default of 0, as does a number with a leading
  // blank.
  EXPECT_EQ(db::Atoi("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(db::Atoi("9223372036854775808"), 0);
  EXPECT_EQ(db::Atoi(" 1"), 0);
  // The second argument replaces 0 as the fallback; a valid number such as "+5" ignores it.
  EXPECT_EQ(db::Atoi("x", 7), 7);
  EXPECT_EQ(db::Atoi64("+5", 7), 5);
  // Builds the placeholder list for a number of arguments. Zero gives an empty text, with no stray
  // comma.
  EXPECT_EQ(db::GetProcPlaceholder(0), "");
  EXPECT_EQ(db::GetProcPlaceholder(1), "?");
  EXPECT_EQ(db::GetProcPlaceholder(3), "?,?,?");
}

TEST_F(DbTest, LongValuesArriveWhole) {
  // Longer than the 65535 bytes a TEXT column can hold, which is why body is a MEDIUMTEXT.
  const std::string big(300000, 'z');
  auto [id, err] = database_.Insert("INSERT INTO kinds (body) VALUES (?)", big);
  ASSERT_FALSE(err);
  for (int i = 0; i < 2; ++i) {  // again once the column buffer has grown
    std::string body;
    ASSERT_FALSE(database_.QueryRow("SELECT body FROM kinds WHERE id = ?", id).Scan(&body));
    EXPECT_EQ(body, big);
  }
  // A short column next to the long one must come back with its own length and not with remains of
  // the large value.
  auto rows = database_.Query("SELECT body, 'short' FROM kinds WHERE id = ?", id);
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Value(0)->size(), big.size());
  EXPECT_EQ(*rows->Value(1), "short");
}

// Reads the session's own statement counters before and after ten runs of one parameterised query,
// and expects one more prepare but at least ten more executions.
TEST_F(DbTest, StatementsArePreparedOncePerConnection) {
  auto pool = db::Pool::Open(testsupport::Options(scratch_->name()));
  // The counters and the prepared statements belong to a session, so all the queries have to share
  // one connection for the differences to mean anything.
  pool->SetMaxOpenConns(1);
  auto count = [&](const char* name) {
    std::string value;
    auto err = pool->QueryRow(
                       "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                       "VARIABLE_NAME = ?",
                       name)
                   .Scan(&value);
    EXPECT_FALSE(err) << err.Text();
    return db::Atoi(value);
  };
  // This call prepares the counting query before the counter is read, so that prepare is already
  // part of the starting value.
  const int64_t prepared = count("COM_STMT_PREPARE");
  const int64_t executed = count("COM_STMT_EXECUTE");
  for (int i = 0; i < 10; ++i) {
    int64_t v = 0;
    ASSERT_FALSE(pool->QueryRow("SELECT ? + 1", i).Scan(&v));
    EXPECT_EQ(v, i + 1);
  }
  EXPECT_EQ(count("COM_STMT_PREPARE"), prepared + 1);  // "SELECT ? + 1"; the count was cached
  // A lower bound, since the counting queries are executions too and raise the same counter.
  EXPECT_GE(count("COM_STMT_EXECUTE"), executed + 10);
}

// Three transactions in turn: one committed, one rolled back by a call and one by its destructor.
// The two rows of the first must outlive the deletes of the other two.
TEST_F(DbTest, TransactionsCommitRollBackAndEndOnce) {
  auto& pool = *database_.DB;
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    ASSERT_TRUE(tx->Exec("INSERT INTO kinds (id, name) VALUES (1, 'kept')").has_value());
    // Rows read inside the transaction do not block its next statement.
    auto rows = tx->Query("SELECT id FROM kinds");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO kinds (id, name) VALUES (2, 'kept')").has_value());
    int n = 0;
    while (rows->Next()) ++n;
    // The query ran before id 2 was inserted, so its result has one row although it is read
    // afterwards.
    EXPECT_EQ(n, 1);
    std::string name;
    EXPECT_FALSE(tx->QueryRow("SELECT name FROM kinds WHERE id = 1").Scan(&name));
    EXPECT_EQ(name, "kept");
    EXPECT_FALSE(tx->Commit());
    // Commit has ended the transaction, so a second ending of either kind gives ErrTxDone and a
    // further statement is refused.
    EXPECT_EQ(tx->Rollback(), db::ErrTxDone);
    EXPECT_EQ(tx->Commit(), db::ErrTxDone);
    EXPECT_FALSE(tx->Exec("SELECT 1").has_value());
  }
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx->Exec("DELETE FROM kinds").has_value());
    EXPECT_FALSE(tx->Rollback());
  }
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx->Exec("DELETE FROM kinds").has_value());
    // Destroyed open: rolled back.
  }
  int64_t count = 0;
  ASSERT_FALSE(pool.QueryRow("SELECT COUNT(*) FROM kinds").Scan(&count));
  EXPECT_EQ(count, 2);
}

// Kills the transaction's connection from a second pool. A commit that fails still ends the
// transaction, and the server discards the insert together with the connection.
TEST_F(DbTest, FailedCommitEndsTheTransaction) {
  auto& pool = *database_.DB;
  auto other = db::Pool::Open(testsupport::Options(scratch_->name()));
  auto tx = pool.Begin();
  ASSERT_TRUE(tx.has_value());
  int64_t id = 0;
  ASSERT_FALSE(tx->QueryRow("SELECT CONNECTION_ID()").Scan(&id));
  ASSERT_TRUE(tx->Exec("INSERT INTO kinds (id, name) VALUES (5, 'lost')").has_value());
  ASSERT_TRUE(other->Exec("KILL CONNECTION " + std::to_string(id)).has_value());
  EXPECT_TRUE(tx->Commit());  // the connection is gone
  EXPECT_EQ(tx->Rollback().Text(), "sql: transaction has already been committed or rolled back");
  int64_t count = -1;
  ASSERT_FALSE(pool.QueryRow("SELECT COUNT(*) FROM kinds").Scan(&count));
  EXPECT_EQ(count, 0);
}

// Two open transactions hold both permitted connections, so a statement on a second thread has to
// wait until one of them ends.
TEST_F(DbTest, CallerWaitsForAFreeConnectionAtTheMaximum) {
  auto pool = db::Pool::Open(testsupport::Options(scratch_->name()));
  pool->SetMaxOpenConns(2);
  auto a = pool->Begin();
  auto b = pool->Begin();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Atomic because it is read while the waiter may be writing it. The result needs no such care:
  // it is read after the join.
  std::atomic<bool> done{false};
  core::Result<db::ExecResult> result = core::Error::New("not run");
  std::thread waiter([&] {
    result = pool->Exec("INSERT INTO kinds (name) VALUES ('third')");
    done = true;
  });
  // Waiting for the counter first makes sure the thread is really blocked, so the check on done
  // means something.
  ASSERT_TRUE(Await([&] { return pool->Stats().waiting == 1; }));
  EXPECT_FALSE(done);
  EXPECT_EQ(pool->Stats().open, 2);
  EXPECT_FALSE(a->Commit());  // frees one connection
  waiter.join();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(pool->Stats().wait_count, 1);
  EXPECT_LE(pool->Stats().open, 2);

  // The wait is bounded.
  pool->SetMaxWait(std::chrono::milliseconds(50));
  // The transaction b still holds one connection and c takes the other, so the next statement
  // finds none free and gives up after 50 ms.
  auto c = pool->Begin();
  ASSERT_TRUE(c.has_value());
  auto late = pool->Exec("SELECT 1");
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Text().find("no free connection"), std::string::npos);
}

// The transactions live in inner blocks so that their connections are back in the pool before the
// figures are read. With a limit of 1, three returned connections leave one open and two closed.
TEST_F(DbTest, IdleConnectionsAreKeptUpToTheLimit) {
  auto pool = db::Pool::Open(testsupport::Options(scratch_->name()));
  pool->SetMaxIdleConns(1);
  {
    auto a = pool->Begin();
    auto b = pool->Begin();
    auto c = pool->Begin();
    EXPECT_EQ(pool->Stats().open, 3);
  }
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(pool->Stats().idle, 1);
  // Zero selects kDefaultMaxIdle; it does not switch idle connections off.
  pool->SetMaxIdleConns(0);  // the default
  {
    std::vector<db::Tx> txs;
    // Two more than the limit are open at once, so two have to be closed on their return.
    for (int i = 0; i < db::Pool::kDefaultMaxIdle + 2; ++i) txs.push_back(pool->Begin().value());
  }
  EXPECT_EQ(pool->Stats().idle, db::Pool::kDefaultMaxIdle);
  pool->Close();
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(pool->Exec("SELECT 1").error(), db::ErrClosed);
}

TEST_F(DbTest, ConnectionClosedByTheServerIsReplaced) {
  auto options = testsupport::Options(scratch_->name());
  options.trust_recent = std::chrono::milliseconds(0);  // reused at once after the kill
  auto pool = db::Pool::Open(options);
  auto other = db::Pool::Open(testsupport::Options(scratch_->name()));
  pool->SetMaxOpenConns(1);
  const int64_t first = ConnectionId(*pool);
  ASSERT_TRUE(other->Exec("KILL CONNECTION " + std::to_string(first)).has_value());
  // KILL can return before the connection has gone, so the test waits until the server no longer
  // lists it.
  ASSERT_TRUE(Await([&] {
    auto r =
        other->QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", first);
    // Starts at 1 so that the count must really be read as 0 before the connection is taken as
    // gone.
    int64_t n = 1;
    return !r.Scan(&n) && n == 0;
  }));
  // The statement after the kill succeeds, on a new connection.
  const int64_t second = ConnectionId(*pool);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool->Stats().open, 1);
}

// The opposite of the test above: a statement already running when the connection breaks may have
// had an effect, and repeating an insert could store it twice, so the failure goes to the caller.
TEST_F(DbTest, StatementCutOffWhileRunningFailsWithoutRetry) {
  auto pool = db::Pool::Open(testsupport::Options(scratch_->name()));
  auto other = db::Pool::Open(testsupport::Options(scratch_->name()));
  pool->SetMaxOpenConns(1);
  const int64_t id = ConnectionId(*pool);
  core::Result<db::ExecResult> r = core::Error::New("not run");
  // The sleep leaves ample time to find the statement and kill it, and makes a hidden second run
  // show as a long delay and a row in kinds.
  std::thread t([&] { r = pool->Exec("INSERT INTO kinds (name) SELECT SLEEP(30)"); });
  ASSERT_TRUE(Await([&] {
    int64_t n = 0;
    return !other
                ->QueryRow(
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND "
                    "STATE = 'User sleep'",
                    id)
                .Scan(&n) &&
           n == 1;
  }));
  ASSERT_TRUE(other->Exec("KILL CONNECTION " + std::to_string(id)).has_value());
  t.join();
  ASSERT_FALSE(r.has_value());
  int64_t rows = -1;
  ASSERT_FALSE(pool->QueryRow("SELECT COUNT(*) FROM kinds").Scan(&rows));
  EXPECT_EQ(rows, 0);
}

// Uses a server of its own, because a restart would disturb whatever else uses the shared one.
TEST(DbRestartTest, FirstStatementAfterARestartSucceeds) {
  testsupport::PrivateMariaDB server;
  auto pool = db::Pool::Open(server.Options());
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id INT PRIMARY KEY, n INT)").has_value());
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (1, 0), (2, 0), (3, 0)").has_value());
  // Several idle connections, all with the statement prepared.
  {
    // Holding three transactions at once forces three connections, and the UPDATE is prepared on
    // each. They change different rows, so none waits for another's lock.
    std::vector<db::Tx> txs;
    for (int i = 0; i < 3; ++i) {
      txs.push_back(pool->Begin().value());
      auto r = txs.back().Exec("UPDATE t SET n = n + 1 WHERE id = ?", i + 1);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    for (auto& tx : txs) ASSERT_FALSE(tx.Commit());
  }
  EXPECT_EQ(pool->Stats().idle, 3);
  server.Restart();
  auto [n, err] = db::Database{"", pool}.Update("UPDATE t SET n = n + 1 WHERE id = ?", 1);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
  auto tx = pool->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  int64_t v = 0;
  EXPECT_FALSE(tx->QueryRow("SELECT n FROM t WHERE id = 1").Scan(&v));
  // The row goes from 0 to 1 in the transaction and to 2 by the update after the restart, so that
  // update was applied exactly once.
  EXPECT_EQ(v, 2);
}

// ConnMySQL sets the handle that MysqlDB returns. An attempt that fails must leave the previous
// handle in place, whether or not there was one.
TEST_F(DbTest, ConnMySQLReportsEachFailureAndKeepsTheHandle) {
  const std::string addr = testsupport::Env("CLUB_MYSQL_ADDR");
  const std::string user = testsupport::Env("CLUB_MYSQL_USER");
  const std::string pass = testsupport::Env("CLUB_MYSQL_PASSWORD");
  db::Database* before = dbx::MysqlDB();
  struct Case {
    std::string host, db, user, password, want;
  } cases[] = {
      {addr, scratch_->name(), user, "wrong", "Error 1045"},
      {addr, "no_such_database", user, pass, "Error 1049"},
      {"127.0.0.1:1", scratch_->name(), user, pass, "Error 2002"},
      {"127.0.0.1:x", scratch_->name(), user, pass, "not a host:port address"},
  };
  for (const auto& c : cases) {
    auto err = dbx::ConnMySQL(c.host, c.db, c.user, c.password, 0, 0);
    ASSERT_TRUE(err) << c.want;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    // An empty text is found in any string, so this check needs a non-empty password in the
    // environment.
    EXPECT_EQ(err.Text().find(pass), std::string::npos) << "password in " << err.Text();
    EXPECT_EQ(dbx::MysqlDB(), before);
  }
  ASSERT_FALSE(dbx::ConnMySQL(addr, scratch_->name(), user, pass, 2, 3));
  ASSERT_NE(dbx::MysqlDB(), nullptr);
  EXPECT_EQ(dbx::MysqlDB()->DB->Stats().open, 1);  // the ping's connection, kept idle
  testing::internal::CaptureStdout();
  dbx::Close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "db close success!");
  // Close keeps the handle in place, so late callers get ErrClosed and not a null pointer.
  EXPECT_EQ(dbx::MysqlDB()->Exec("SELECT 1").error(), db::ErrClosed);
}

TEST_F(DbTest, QueueRunsStatementsInOrder) {
  for (int i = 1; i <= 3; ++i)
    database_.Queue("INSERT INTO kinds (id, n) VALUES (?, ?)", i, i * 10);
  // Depends on the third insert having run: in order the value is 30 + 1 = 31, otherwise it stays
  // 30.
  database_.Queue("UPDATE kinds SET n = n + 1 WHERE id = ?", 3);
  ASSERT_TRUE(Await([] { return db::QueueLength() == 0; }));
  // An empty queue can still have its last statement running, and stopping waits for that one
  // before the rows are read.
  db::StopQueue();
  auto rows = database_.Select("SELECT id, n FROM kinds ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].GetInt("n"), 31);
}

TEST_F(DbTest, QueueKeepsRunningAfterAStopThatRacedAnAppend) {
  // A statement appended while a stop waits for the running one still runs, and so does one
  // appended after the stop.
  database_.Queue("SELECT SLEEP(2)");
  ASSERT_TRUE(Await([&] {
    int64_t n = 0;
    return !database_
                .QueryRow(
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                    "STATE = 'User sleep' AND INFO = 'SELECT SLEEP(2)'")
                .Scan(&n) &&
           n > 0;
  }));
  // The stop blocks until the running statement ends, so it needs its own thread for an append to
  // fall in between.
  std::thread stopper([] { db::StopQueue(); });
  // No condition shows the stop under way; the sleep leaves it well inside the 2 s window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  database_.Queue("INSERT INTO kinds (id) VALUES (1)");
  stopper.join();
  database_.Queue("INSERT INTO kinds (id) VALUES (2)");
  ASSERT_TRUE(Await([] { return db::QueueLength() == 0; }, std::chrono::seconds(10)));
  db::StopQueue();
  int64_t n = 0;
  ASSERT_FALSE(database_.QueryRow("SELECT COUNT(*) FROM kinds").Scan(&n));
  // One row from the insert made during the stop and one from the insert made after it.
  EXPECT_EQ(n, 2);
}

TEST_F(DbTest, ProcedureCallsTakeOnlyPlainNames) {
  // The procedure name becomes part of the statement text, where no placeholder can stand, so
  // names with other characters are refused. The arguments stay placeholders.
  EXPECT_EQ(*db::Database::ProcText("p_status", 2), "EXEC p_status ?,?");
  auto bad = db::Database::ProcText("p; DROP TABLE kinds", 0);
  EXPECT_FALSE(bad.has_value());
  auto [code, msg] = database_.ProcStatus("p_status", 1);
  EXPECT_EQ(code, -99);  // this server has no EXEC
  EXPECT_FALSE(msg.empty());
  EXPECT_EQ(database_.ExecProc("x y").first, 0);
}

}  // namespace
