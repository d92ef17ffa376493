/*
 * Tests the message spool, an SQLite file in each session directory with an empty marker file
 * beside it that enqueueing creates. Messages are queued, read back in order and marked delivered,
 * while operation ids are remembered in a table of their own so that a repeat is not queued again.
 * Some tests go around the spool functions and open the database directly, either to see rows
 * those functions hide or to plant old ones. The last test runs four writers in two processes
 * against one spool.
 */
#include "qel/store/spool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "qel/base/read_file.hpp"
#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// Uses its own connection, so it sees what was really committed, delivered rows included. An
// unreadable result becomes -1, which matches no expected count. ASSERT cannot be used here,
// because it needs a function that returns void.
int64_t count(const fs::path& dir, const std::string& sql) {
  auto db = SqliteDb::open(dir / "spool.db");
  auto stmt = db->prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  EXPECT_TRUE(stmt->step().value_or(false));
  return stmt->column_i64(0).value_or(-1);
}

std::vector<std::string> bodies(const std::vector<SpooledMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.body);
  return out;
}

TEST(Spool, PendingOnAMissingDirectoryCreatesAnEmptySpool) {
  ScratchDir tmp;
  const auto dir = tmp / "owlery" / "s";
  // Even a read creates the missing directories and the database, but not the marker, since
  // nothing has been queued.
  auto pending = spool_pending(dir);
  ASSERT_TRUE(pending.ok()) << pending.error().to_string();
  EXPECT_TRUE(pending->empty());
  EXPECT_TRUE(fs::is_regular_file(dir / "spool.db"));
  EXPECT_FALSE(fs::exists(dir / ".has-messages"));
}

TEST(Spool, MarkDeliveredWithNothingTouchesNothing) {
  ScratchDir tmp;
  // An empty list returns before the spool is opened; otherwise the directory would be created as
  // in the test above.
  EXPECT_TRUE(spool_mark_delivered(tmp / "absent", {}).ok());
  EXPECT_FALSE(fs::exists(tmp / "absent"));
}

TEST(Spool, MessagesComeBackInOrderUntilDelivered) {
  ScratchDir tmp;
  const auto dir = tmp / "s";
  fs::create_directories(dir);
  // The marker carries no content: enqueueing must cut an existing one down to zero bytes.
  std::ofstream(dir / ".has-messages") << "stale bytes";
  ASSERT_TRUE(spool_enqueue(dir, "alice", "one").ok());
  EXPECT_EQ(fs::file_size(dir / ".has-messages"), 0u);
  ASSERT_TRUE(spool_enqueue(dir, "", "two").ok());
  ASSERT_TRUE(spool_enqueue(dir, "bob", "three").ok());
  auto pending = spool_pending(dir);
  // This must stop the test on a mismatch, because the lines below index into the list.
  ASSERT_EQ(bodies(*pending), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ((*pending)[1].from_id, "");
  // The lower bound shows that real clock time in seconds was stored, not a default of 0.
  EXPECT_GT((*pending)[0].created_at, 1600000000);
  // 999 is no id in this spool. It is ignored, and the known id beside it is still marked.
  ASSERT_TRUE(spool_mark_delivered(dir, {(*pending)[1].id, 999}).ok());
  EXPECT_EQ(bodies(*spool_pending(dir)), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages"), 3);  // delivered rows stay
}

// The marker is emptied only when it is the spool's own file: what else is found under its
// name is neither emptied nor waited on, and the message is queued all the same.
TEST(Spool, WhatIsPlantedAtTheMarkerIsLeftAlone) {
  using namespace std::chrono_literals;
  ScratchDir tmp;
  const auto secret = tmp.write("secret", "keep me");
  // Declared outside the loop because a FIFO must outlive the lambda that plants it; each round
  // drops the previous one first.
  std::optional<test_support::PlantedFifo> fifo;
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } plants[] = {
      {"a second name of a secret", [&](const fs::path& m) { fs::create_hard_link(secret, m); }},
      {"a link to a secret", [&](const fs::path& m) { fs::create_symlink(secret, m); }},
      {"a FIFO", [&](const fs::path& m) { fifo.emplace(m); }},
  };
  int n = 0;
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    fifo.reset();
    const auto dir = tmp / ("s" + std::to_string(n++));
    fs::create_directories(dir);
    plant.plant(dir / ".has-messages");
    // Stays empty if the call never comes back, which keeps a hang apart from an error status.
    std::optional<SqlStatus> queued;
    // Opening a FIFO can block until its other end is opened, so the call gets a time limit, and
    // the last callback frees whoever is waiting.
    EXPECT_TRUE(test_support::returns_within(
        1s, [&] { queued = spool_enqueue(dir, "alice", "one"); },
        [&] {
          if (fifo) fifo->release_waiters();
        }));
    ASSERT_TRUE(queued.has_value());
    EXPECT_TRUE(queued->ok());
    // Emptying the marker through either kind of link would have emptied this file.
    EXPECT_EQ(read_whole_file(secret).value_or(""), "keep me");
    EXPECT_EQ(bodies(*spool_pending(dir)), (std::vector<std::string>{"one"}));
  }
}

TEST(Spool, OperationIdsQueueOnce) {
  ScratchDir tmp;
  const auto dir = tmp / "s";
  // The fallback is the opposite of the expected value here and below, so an error fails the check
  // as well as a wrong answer.
  EXPECT_TRUE(spool_enqueue_once(dir, "peer", "hi", "op-1").value_or(false));
  EXPECT_TRUE(fs::exists(dir / ".has-messages"));
  EXPECT_FALSE(spool_enqueue_once(dir, "peer", "hi", "op-1").value_or(true));
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM wan_seen"), 1);
  EXPECT_TRUE(spool_wan_seen(dir, "op-1").value_or(false));
  EXPECT_FALSE(spool_wan_seen(dir, "op-2").value_or(true));

  // Recording marks the id as seen without queueing a message. A later enqueue under op-3 is
  // therefore refused and the count stays at 1.
  EXPECT_TRUE(spool_record_wan_op(dir, "op-3").value_or(false));
  EXPECT_FALSE(spool_record_wan_op(dir, "op-3").value_or(true));
  EXPECT_FALSE(spool_enqueue_once(dir, "peer", "late", "op-3").value_or(true));
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages"), 1);
}

TEST(Spool, PurgeRemovesOnlyRowsWhoseLifetimeHasPassed) {
  ScratchDir tmp;
  const auto dir = tmp / "s";
  auto db = spool_open(dir);
  // Plain SQL is used because spool_enqueue takes no creation time or lifetime.
  ASSERT_TRUE(db->exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds)"
                       " VALUES ('a', 'ttl', 1000, 10), ('a', 'forever', 0, 0)")
                  .ok());
  // The row lives until 1000 + 10 = 1010 and is kept at exactly that second; at 1011 it goes. A
  // lifetime of 0 means no expiry, even for a row created at 0.
  ASSERT_TRUE(spool_purge_expired(*db, 1010).ok());
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages"), 2);
  ASSERT_TRUE(spool_purge_expired(*db, 1011).ok());
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages WHERE body = 'ttl'"), 0);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages WHERE body = 'forever'"), 1);
}

TEST(Spool, AnEarlierTableLayoutGainsItsColumns) {
  ScratchDir tmp;
  const auto dir = tmp / "s";
  fs::create_directories(dir);
  {
    // This table has no deferred column. The inner scope closes the connection before the spool
    // opens the same file.
    auto db = SqliteDb::open(dir / "spool.db");
    ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL,"
                         " ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', 1)")
                    .ok());
  }
  auto pending = spool_pending(dir);
  ASSERT_TRUE(pending.ok()) << pending.error().to_string();
  EXPECT_EQ(bodies(*pending), (std::vector<std::string>{"old"}));
  // The old row must get 0 in the added column; were the column missing, the query itself would
  // fail.
  EXPECT_EQ(count(dir, "SELECT deferred FROM messages"), 0);
  EXPECT_TRUE(spool_pending(dir).ok());  // opening a current table twice is fine
}

TEST(Spool, AnUnusableDirectoryIsAnError) {
  ScratchDir tmp;
  // A regular file in the middle of the path means the directory cannot be made.
  std::ofstream(tmp / "file") << "x";
  auto status = spool_enqueue(tmp / "file" / "s", "a", "b");
  ASSERT_FALSE(status.ok());
  // A directory that cannot be made is reported under this kind, although SQLite was never
  // reached.
  EXPECT_EQ(status.error().kind, SqliteError::Kind::Conversion);
}

// Two processes and two threads in each write one spool at once: the same operation ids queue
// exactly once between them, and every plain enqueue survives.
TEST(Spool, ConcurrentWritersQueueOnceAndLoseNothing) {
  // Four writers that commit (and sync) one row at a time can, on two loaded cores, keep one
  // of them waiting for the lock past the default five seconds. What is checked here is that
  // nothing is lost or doubled, not how long a writer may wait.
  // The stores' busy timeout, for the whole test (the child of the fork keeps it too).
  test_support::ScopedEnv busy_timeout("QEL_REGISTRY_BUSY_TIMEOUT_MS", "120000");
  ScratchDir tmp;
  const auto dir = tmp / "s";
  // The tables are made before the fork, so the writers compete over rows and not over creating
  // the spool.
  ASSERT_TRUE(spool_pending(dir).ok());
  // Each writer tries the same 25 ids and adds 25 bodies of its own. An id that another writer
  // queued first comes back as a successful false, so only real errors are counted.
  auto work = [&](int who) {
    int failures = 0;
    for (int i = 0; i < 25; ++i) {
      if (!spool_enqueue_once(dir, "peer", "op " + std::to_string(i), "op-" + std::to_string(i))
               .ok()) {
        ++failures;
      }
      if (!spool_enqueue(dir, "w", "w" + std::to_string(who) + "-" + std::to_string(i)).ok()) {
        ++failures;
      }
    }
    return failures;
  };
  // The fork comes before any thread is started: a child gets only the calling thread, and a lock
  // held by another would stay locked in it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status. _exit skips destructors, so the child does not
  // clean up the scratch directory while the parent still uses it.
  if (child == 0) {
    std::atomic<int> failures{0};
    std::thread t([&] { failures += work(2); });
    failures += work(3);
    t.join();
    ::_exit(failures.load() == 0 ? 0 : 1);
  }
  // Atomic because the thread and the main flow both add to it; it is read only after the join.
  std::atomic<int> failures{0};
  std::thread t([&] { failures += work(0); });
  failures += work(1);
  t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures.load(), 0);
  // The 25 shared ids give 25 rows however many writers tried them, while 4 writers with 25 plain
  // messages each give 100.
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages WHERE from_id = 'peer'"), 25);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages WHERE from_id = 'w'"), 100);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM wan_seen"), 25);
}

}  // namespace
}  // namespace qel::store
