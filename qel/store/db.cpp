/*
 * Wraps SQLite connections and prepared statements, turning result codes into SqliteError values.
 * open_configured opens a database file, sets the busy timeout and asks for WAL journaling; after
 * that, exec runs plain SQL, and prepare gives a statement to bind, step and read by column. The
 * column readers check the stored type before fetching, so SQLite's silent conversions do not
 * reach callers. To use a statement again, call reset before binding new values.
 */
#include "qel/store/db.hpp"

#include <sqlite3.h>

#include <climits>
#include <thread>

#include "qel/base/decimal.hpp"
#include "qel/base/utf8.hpp"

namespace qel::store {
namespace {

// An extended code carries its primary code in the low byte. With rc 5, a recorded 517 is kept,
// since 517 & 0xFF is 5; with rc 19 it belongs to another failure and 19 is used. Without a
// connection, the text comes from rc alone.
SqliteError db_error(sqlite3* db, int rc) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int extended = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's recorded code can lag behind rc for some calls; rc is authoritative.
  return SqliteError::failure((extended & 0xFF) == (rc & 0xFF) ? extended : rc,
                              text ? std::optional<std::string>(text) : std::nullopt);
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// An absent, invalid or zero value gives the default. Larger ones are capped because SQLite takes
// the timeout as an int: 3000000000 becomes 2147483647.
std::chrono::milliseconds busy_timeout_from_env(const EnvLookup& env) {
  auto raw = env("QEL_REGISTRY_BUSY_TIMEOUT_MS");
  if (!raw || !qel::is_valid_utf8(*raw)) return kDefaultBusyTimeout;
  auto value = parse_u64_decimal(*raw);
  if (!value || *value == 0) return kDefaultBusyTimeout;
  return std::chrono::milliseconds(std::min<uint64_t>(*value, INT_MAX));
}

void SqliteDb::Closer::operator()(sqlite3* db) const {
  // With statements still open, sqlite3_close_v2 puts off the release until the last one is
  // finalized, so the two may be destroyed in either order.
  sqlite3_close_v2(db);
}
void SqliteStatement::Finalizer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

SqlResult<SqliteDb> SqliteDb::open(const std::filesystem::path& path) {
  std::string name = path.string();
  // The prefix makes a relative name an ordinary file: ":memory:" alone would open an in-memory
  // database, and an empty name a temporary one.
  if (!path.is_absolute()) name = "./" + name;
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(name.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before rc is checked, because a failed open usually still hands out a handle,
  // which holds the error text and must be closed.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return Err{db_error(raw, rc)};
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

SqlStatus SqliteDb::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating null, which a string_view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err{db_error(db_.get(), rc)};
  return {};
}

SqlResult<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err{db_error(db_.get(), rc)};
  }
  return SqliteStatement(db_.get(), stmt);
}

int64_t SqliteDb::changes() const {
  return sqlite3_changes64(db_.get());
}

SqliteError SqliteStatement::last_error(int rc) const {
  return db_error(db_, rc);
}

SqlStatus SqliteStatement::bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return Err{last_error(rc)};
  return {};
}

SqlStatus SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call. Parameter
  // indexes start at 1.
  const int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return Err{last_error(rc)};
  return {};
}

SqlResult<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{last_error(rc)};
}

// Steps to the end and drops any rows; the first error stops it.
SqlStatus SqliteStatement::run() {
  while (QEL_TRY(step())) {
  }
  return {};
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_.get());
  // sqlite3_reset keeps the bound values, so they are cleared separately; a parameter not bound
  // again then reads as NULL.
  sqlite3_clear_bindings(stmt_.get());
}

SqlResult<int64_t> SqliteStatement::column_i64(int column) const {
  // Checked first because sqlite3_column_int64 would turn the text "abc" into 0 without an error.
  // Columns count from 0, unlike bind indexes.
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type != SQLITE_INTEGER)
    return Err{SqliteError::column_read(column, storage_class_name(type))};
  return static_cast<int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

SqlResult<uint32_t> SqliteStatement::column_u32(int column) const {
  const int64_t value = QEL_TRY(column_i64(column));
  // 4294967295 passes; 4294967296 and -1 are refused instead of wrapping.
  if (value < 0 || value > UINT32_MAX) {
    return Err{SqliteError::column_read(column, "out of range integer " + std::to_string(value))};
  }
  return static_cast<uint32_t>(value);
}

SqlResult<std::string> SqliteStatement::column_text(int column) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type != SQLITE_TEXT) return Err{SqliteError::column_read(column, storage_class_name(type))};
  // The text is fetched before its size, so that sqlite3_column_bytes measures the UTF-8 form.
  // Using that size also keeps embedded nulls.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  std::string text(data ? data : "",
                   static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
  if (!qel::is_valid_utf8(text)) return Err{SqliteError::column_read(column, "invalid UTF-8 text")};
  return text;
}

SqlStatus configure_connection(SqliteDb& db, std::chrono::milliseconds busy_timeout,
                               const Sleeper& sleep) {
  const int rc = sqlite3_busy_timeout(db.handle(), static_cast<int>(busy_timeout.count()));
  if (rc != SQLITE_OK) return Err{db_error(db.handle(), rc)};
  for (int attempt = 0; attempt < kWalAttempts; ++attempt) {
    auto status = db.exec("PRAGMA journal_mode='WAL'");
    if (status.ok()) return {};
    // Only contention is worth another try; other errors go back at once.
    if (!status.error().is_busy_or_locked()) return status;
    // Pauses run from 5 to 14 ms and start over: attempt 0 waits 5, attempt 9 waits 14, attempt 10
    // waits 5 again.
    sleep(std::chrono::milliseconds(attempt % 10 + 5));
  }
  return {};
}

SqlStatus configure_connection(SqliteDb& db) {
  return configure_connection(db, busy_timeout_from_env(), [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  });
}

SqlResult<SqliteDb> open_configured(const std::filesystem::path& path) {
  auto db = QEL_TRY(SqliteDb::open(path));
  QEL_TRY(configure_connection(db));
  return db;
}

}  // namespace qel::store
