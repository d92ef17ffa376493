#pragma once
// How every SQLite database of the data home is opened and set up: read-write, created when
// missing, never read as a URI, one connection per thread; a busy timeout from
// QEL_REGISTRY_BUSY_TIMEOUT_MS and write-ahead logging.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/result.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/sqlite_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qel::store {

template <class T>
using SqlResult = Result<T, SqliteError>;
using SqlStatus = Result<void, SqliteError>;

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
inline constexpr int kWalAttempts = 200;

// QEL_REGISTRY_BUSY_TIMEOUT_MS as an unsigned decimal (one leading '+' allowed, nothing
// trimmed); unset, unparsable or 0 gives 5 s. Values SQLite cannot take are clamped to its
// largest, 2147483647 ms.
std::chrono::milliseconds busy_timeout_from_env(const EnvLookup& env = process_env());

class SqliteStatement;

// One open connection; closed when dropped.
class SqliteDb {
 public:
  // Opens (creating) the file. A relative path is passed as "./path", so that no name (one
  // that begins "file:", or ":memory:") is ever taken for anything but a file.
  static SqlResult<SqliteDb> open(const std::filesystem::path& path);

  SqlStatus exec(std::string_view sql);
  SqlResult<SqliteStatement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
};

// A prepared statement with parameters bound by number (?1 is 1) and columns read by position.
class SqliteStatement {
 public:
  SqlStatus bind(int index, int64_t value);
  SqlStatus bind(int index, std::string_view text);

  // True with a row to read, false when done.
  SqlResult<bool> step();
  // Steps to the end, for statements that give no rows.
  SqlStatus run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  SqlResult<int64_t> column_i64(int column) const;
  SqlResult<uint32_t> column_u32(int column) const;
  SqlResult<std::string> column_text(int column) const;

 private:
  friend class SqliteDb;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError last_error(int rc) const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Sets the busy timeout, then switches to WAL, retrying up to 200 times while the database is
// busy or locked (pausing (attempt mod 10) + 5 ms). Busy on every attempt still succeeds: the
// database keeps its journal mode. Any other error is returned at once.
SqlStatus configure_connection(SqliteDb& db);
SqlStatus configure_connection(SqliteDb& db, std::chrono::milliseconds busy_timeout,
                               const Sleeper& sleep);

// Opens `path` and configures the connection.
SqlResult<SqliteDb> open_configured(const std::filesystem::path& path);

}  // namespace qel::store
