/*
 * Keeps the messages waiting for one recipient in SQLite and filters out repeated peer operations
 * by their id. The public functions that take a directory get their connection from spool_open,
 * which creates the directory and tables on demand, so no setup call has to come first. A message
 * is inserted as undelivered, listed by spool_pending without changing its flag, and drops out of
 * later lists once spool_mark_delivered has run. A reader that stops between those two calls
 * therefore sees the same message again.
 */
#include "qel/store/spool.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "qel/base/fatal.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/marker_file.hpp"
#include "qel/store/sql_transaction.hpp"

namespace qel::store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// The primary key on op_id is what makes a second insert of the same id a conflict, which
// kRecordOp then ignores.
constexpr std::string_view kCreateWanSeen =
    "CREATE TABLE IF NOT EXISTS wan_seen (\n"
    "            op_id TEXT PRIMARY KEY,\n"
    "            at_ms INTEGER NOT NULL\n"
    "        )";

// delivered is left to its default of 0, so a row counts as pending from the moment it is
// inserted.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 0)";

constexpr std::string_view kRecordOp =
    "INSERT OR IGNORE INTO wan_seen (op_id, at_ms) VALUES (?1, ?2)";

[[noreturn]] void clock_before_epoch() {
  fatal("system clock before UNIX epoch");
}

// The sign is checked here because the callers cast to uint64_t, where a negative count would wrap
// to a huge time.
std::chrono::system_clock::duration since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) clock_before_epoch();
  return since;
}

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch()).count());
}

// The ttl is bound as 0, which spool_purge_expired skips, so messages queued through here do not
// expire.
SqlStatus insert_message(SqliteDb& db, std::string_view from_id, std::string_view body) {
  auto stmt = QEL_TRY(db.prepare(kInsertMessage));
  QEL_TRY(stmt.bind(1, from_id));
  QEL_TRY(stmt.bind(2, body));
  QEL_TRY(stmt.bind(3, static_cast<int64_t>(spool_now_secs())));
  QEL_TRY(stmt.bind(4, int64_t{0}));
  return stmt.run();
}

// changes() reports the latest write on this connection, so it must be read straight after the
// insert: 1 for a new id, 0 for a known one, whose first at_ms stays.
SqlResult<bool> record_op(SqliteDb& db, std::string_view op_id, uint64_t at_ms) {
  auto stmt = QEL_TRY(db.prepare(kRecordOp));
  QEL_TRY(stmt.bind(1, op_id));
  QEL_TRY(stmt.bind(2, static_cast<int64_t>(at_ms)));
  QEL_TRY(stmt.run());
  return db.changes() != 0;
}

// Nothing reads the marker here; a failure to leave it never undoes the queued message.
void touch_marker(const fs::path& dir) {
  (void)empty_marker_file(dir / ".has-messages", 0644);
}

}  // namespace

uint64_t spool_now_secs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count());
}

SqlResult<SqliteDb> spool_open(const fs::path& dir) {
  std::error_code ec;
  // An existence check that fails also returns false, so creation is attempted in that case too.
  if (!fs::exists(dir, ec)) {
    if (auto made = platform::create_private_dirs(dir); !made)
      return Err{SqliteError::conversion(std::move(made).error())};
  }
  auto db = QEL_TRY(open_configured(dir / "spool.db"));
  QEL_TRY(db.exec(kCreateMessages));
  // Bring a table of the earlier layout up to date; on a current one these fail and that is fine.
  (void)db.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db.exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  QEL_TRY(db.exec(kCreateWanSeen));
  return db;
}

SqlStatus spool_enqueue(const fs::path& dir, std::string_view from_id, std::string_view body) {
  auto db = QEL_TRY(spool_open(dir));
  QEL_TRY(insert_message(db, from_id, body));
  touch_marker(dir);
  return {};
}

SqlResult<bool> spool_enqueue_once(const fs::path& dir, std::string_view from_id,
                                   std::string_view body, std::string_view op_id) {
  // Taken before the database is opened, so a wait for the write lock does not shift the recorded
  // time.
  const uint64_t at_ms = now_ms();
  auto db = QEL_TRY(spool_open(dir));
  // The id and the message commit together. If the message insert fails, the rollback also removes
  // the id, so a retry is not mistaken for a duplicate. A duplicate returns false as a success
  // value, so that path still ends in COMMIT.
  const bool queued = QEL_TRY(in_immediate_transaction(db, [&]() -> SqlResult<bool> {
    if (!QEL_TRY(record_op(db, op_id, at_ms))) return false;
    QEL_TRY(insert_message(db, from_id, body));
    return true;
  }));
  if (queued) touch_marker(dir);
  return queued;
}

SqlResult<bool> spool_wan_seen(const fs::path& dir, std::string_view op_id) {
  auto db = QEL_TRY(spool_open(dir));
  auto stmt = QEL_TRY(db.prepare("SELECT COUNT(*) FROM wan_seen WHERE op_id = ?1"));
  QEL_TRY(stmt.bind(1, op_id));
  // COUNT(*) gives a row even when nothing matches, so a missing row is an error and not an unseen
  // id.
  if (!QEL_TRY(stmt.step())) return Err{SqliteError::no_row()};
  return QEL_TRY(stmt.column_i64(0)) > 0;
}

SqlResult<bool> spool_record_wan_op(const fs::path& dir, std::string_view op_id) {
  const uint64_t at_ms = now_ms();
  auto db = QEL_TRY(spool_open(dir));
  // A single statement is atomic in SQLite by itself, so no explicit transaction is needed.
  return record_op(db, op_id, at_ms);
}

// The comparison is strict: a row created at 1000 with a ttl of 60 survives at 1060 and goes at
// 1061. Delivered rows are removed by the same rule.
SqlStatus spool_purge_expired(SqliteDb& db, uint64_t now_secs) {
  auto stmt = QEL_TRY(
      db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1"));
  QEL_TRY(stmt.bind(1, static_cast<int64_t>(now_secs)));
  return stmt.run();
}

SqlResult<std::vector<SpooledMessage>> spool_pending(const fs::path& dir) {
  auto db = QEL_TRY(spool_open(dir));
  // Purging comes first because the query below does not look at the ttl itself.
  QEL_TRY(spool_purge_expired(db, spool_now_secs()));
  auto stmt = QEL_TRY(db.prepare(
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC"));
  std::vector<SpooledMessage> out;
  while (QEL_TRY(stmt.step())) {
    SpooledMessage m;
    m.id = QEL_TRY(stmt.column_i64(0));
    m.from_id = QEL_TRY(stmt.column_text(1));
    m.body = QEL_TRY(stmt.column_text(2));
    m.created_at = QEL_TRY(stmt.column_i64(3));
    out.push_back(std::move(m));
  }
  return out;
}

SqlStatus spool_mark_delivered(const fs::path& dir, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto db = QEL_TRY(spool_open(dir));
  return in_immediate_transaction(db, [&]() -> SqlStatus {
    auto stmt = QEL_TRY(db.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1"));
    for (int64_t id : ids) {
      QEL_TRY(stmt.bind(1, id));
      QEL_TRY(stmt.run());
      // SQLite refuses new bindings on a statement that has been stepped but not reset, so the
      // next id needs this.
      stmt.reset();
    }
    return {};
  });
}

}  // namespace qel::store
