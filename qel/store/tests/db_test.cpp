/*
 * Exercises the SQLite layer on real database files: choosing the busy timeout, opening and
 * configuring a connection, typed column reads and immediate transactions. Configuration tries to
 * switch to WAL and pauses between attempts through a callback, which lets the tests count the
 * pauses instead of waiting. A lock that never clears is tolerated, while a file that is no
 * database fails at once. The transaction tests check that an error in the body or at COMMIT
 * leaves no rows behind.
 */
#include "qel/store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "qel/store/sql_transaction.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// Asks the connection for the mode in force without changing it; "?" stands for a value that could
// not be read as text.
std::string journal_mode(SqliteDb& db) {
  auto stmt = db.prepare("PRAGMA journal_mode");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->step().value_or(false));
  return stmt->column_text(0).value_or("?");
}

// The whole text must be digits with an optional leading "+"; anything else, and zero, gives 5000.
// Large values are capped at 2147483647, the largest 32-bit int. So 18446744073709551615, which
// still fits 64 unsigned bits, is capped, but one more no longer parses and falls back to 5000.
TEST(SqliteSetup, BusyTimeoutFromEnvironmentTable) {
  const struct {
    std::optional<std::string> value;
    int64_t ms;
  } cases[] = {
      {std::nullopt, 5000},
      {"250", 250},
      {"+250", 250},
      {"0", 5000},
      {"", 5000},
      {"-1", 5000},
      {" 250", 5000},
      {"250 ", 5000},
      {"2.5", 5000},
      {"1e3", 5000},
      {"+", 5000},
      {"18446744073709551615", 2147483647},
      {"18446744073709551616", 5000},
      {"\xff", 5000},
      {"2147483648", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Answers with the case's value whatever name is asked for, so the variable's name is not
    // tested here.
    auto env = [&](const char*) { return c.value; };
    EXPECT_EQ(busy_timeout_from_env(env).count(), c.ms);
  }
}

TEST(SqliteSetup, NamesThatLookLikeUrisOrMemoryAreOrdinaryFiles) {
  ScratchDir dir;
  const fs::path old_cwd = fs::current_path();
  // The names must be passed bare, because SQLite gives "file:" and ":memory:" their special
  // meaning just at the start of a name. Changing directory makes the resulting files land in the
  // scratch directory.
  fs::current_path(dir.path());
  for (const char* name : {"file:x.db?mode=memory", ":memory:"}) {
    SCOPED_TRACE(name);
    auto db = open_configured(name);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_TRUE(db->exec("CREATE TABLE t (x)").ok());
    EXPECT_TRUE(fs::is_regular_file(dir / name));
  }
  fs::current_path(old_cwd);
}

TEST(SqliteSetup, SwitchesToWalAndASecondConnectionFindsItSet) {
  ScratchDir dir;
  auto first = open_configured(dir / "a.db");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(journal_mode(*first), "wal");
  // Opened without configuration. WAL mode is stored in the database file, so configuring this
  // connection finds it already set and needs no pause.
  auto second = SqliteDb::open(dir / "a.db");
  ASSERT_TRUE(second.ok());
  int sleeps = 0;
  ASSERT_TRUE(
      configure_connection(*second, std::chrono::milliseconds(1), [&](std::chrono::milliseconds) {
        ++sleeps;
      }).ok());
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(journal_mode(*second), "wal");
}

TEST(SqliteSetup, LockHeldThroughEveryAttemptStillSucceedsWithoutWal) {
  ScratchDir dir;
  auto holder = SqliteDb::open(dir / "held.db");
  ASSERT_TRUE(holder.ok());
  // In rollback-journal mode an exclusive transaction keeps other connections from reading as well
  // as writing, so each attempt to switch to WAL meets the lock.
  ASSERT_TRUE(holder->exec("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)").ok());
  auto other = SqliteDb::open(dir / "held.db");
  ASSERT_TRUE(other.ok());
  std::vector<int64_t> pauses;
  auto status =
      configure_connection(*other, std::chrono::milliseconds(1),
                           [&](std::chrono::milliseconds ms) { pauses.push_back(ms.count()); });
  EXPECT_TRUE(status.ok());
  // The checked pauses fit a cycle of ten, 5 ms up to 14 ms and then 5 again. Running out of
  // attempts still counts as success, because the connection works without WAL.
  ASSERT_EQ(pauses.size(), 200u);
  EXPECT_EQ(pauses[0], 5);
  EXPECT_EQ(pauses[9], 14);
  EXPECT_EQ(pauses[10], 5);
  // The lock has to go first, or the mode query below could not read the database.
  ASSERT_TRUE(holder->exec("COMMIT").ok());
  EXPECT_EQ(journal_mode(*other), "delete");
}

TEST(SqliteSetup, ANonDatabaseFileFailsAtOnce) {
  ScratchDir dir;
  std::ofstream(dir / "junk.db") << std::string(4096, 'j');
  auto db = SqliteDb::open(dir / "junk.db");
  // SQLite does not read the file's header on opening, so the junk is noticed during
  // configuration. That error is not a lock, so retrying would not help and no pause is expected.
  ASSERT_TRUE(db.ok());
  int sleeps = 0;
  auto status = configure_connection(*db, std::chrono::milliseconds(1),
                                     [&](std::chrono::milliseconds) { ++sleeps; });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, SQLITE_NOTADB);
  EXPECT_EQ(sleeps, 0);
}

TEST(SqliteColumns, ReadsRefuseWhatDoesNotFit) {
  ScratchDir dir;
  auto db = open_configured(dir / "c.db");
  ASSERT_TRUE(db.ok());
  // Left to itself, SQLite would turn NULL and 'text' into 0 and 1.5 into 1; the typed reads must
  // give errors instead. For column_u32, 4294967295 is the largest value that fits, and 4294967296
  // and -1 lie just outside the range.
  auto stmt = db->prepare("SELECT 1, NULL, 'text', 4294967296, -1, 4294967295, 1.5");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_i64(0).value_or(0), 1);
  EXPECT_EQ(stmt->column_i64(1).error().kind, SqliteError::Kind::ColumnRead);
  EXPECT_EQ(stmt->column_i64(2).error().kind, SqliteError::Kind::ColumnRead);
  EXPECT_EQ(stmt->column_text(0).error().kind, SqliteError::Kind::ColumnRead);
  EXPECT_FALSE(stmt->column_u32(3).ok());
  EXPECT_FALSE(stmt->column_u32(4).ok());
  EXPECT_EQ(stmt->column_u32(5).value_or(0), 4294967295u);
  EXPECT_FALSE(stmt->column_i64(6).ok());
}

TEST(SqliteTransaction, AFailedCommitIsRolledBackAtOnce) {
  ScratchDir dir;
  auto db = open_configured(dir / "t.db");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON;"
                       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child (pid INTEGER REFERENCES parent(id)"
                       " DEFERRABLE INITIALLY DEFERRED)")
                  .ok());
  auto result = in_immediate_transaction(*db, [&]() -> SqlResult<int> {
    QEL_TRY(db->exec("INSERT INTO child VALUES (42)"));  // only COMMIT sees the violation
    return 7;
  });
  // The body succeeded with 7, but the failed COMMIT decides the result. SQLite keeps the
  // transaction open after such a failure, so it takes an explicit rollback to get back to
  // autocommit.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 1);  // no transaction left open
  auto count = db->prepare("SELECT COUNT(*) FROM child");
  ASSERT_TRUE(count->step().value_or(false));
  EXPECT_EQ(count->column_i64(0).value_or(-1), 0);
}

TEST(SqliteTransaction, BodyErrorRollsBackAndIsReturned) {
  ScratchDir dir;
  auto db = open_configured(dir / "t.db");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE t (x)").ok());
  auto result = in_immediate_transaction(*db, [&]() -> SqlStatus {
    QEL_TRY(db->exec("INSERT INTO t VALUES (1)"));
    // The table does not exist, so the body fails after its first INSERT has worked; the count of
    // 0 below shows that the insert was undone.
    return db->exec("INSERT INTO missing VALUES (1)");
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, SQLITE_ERROR);
  auto count = db->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count->step().value_or(false));
  EXPECT_EQ(count->column_i64(0).value_or(-1), 0);
}

}  // namespace
}  // namespace qel::store
