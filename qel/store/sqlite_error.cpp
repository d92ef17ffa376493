/*
 * Builds the error value shared by the SQLite stores and renders it as text. Each factory fills
 * just the fields of its kind and leaves the rest at their defaults, so kind must be checked
 * before another field is read.
 */
#include "qel/store/sqlite_error.hpp"

#include <sqlite3.h>

namespace qel::store {

SqliteError SqliteError::failure(int extended_code, std::optional<std::string> message) {
  SqliteError e;
  e.kind = Kind::Failure;
  // Extended codes carry the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xFF is 5, SQLITE_BUSY. That lets is_busy_or_locked match the extended variants.
  e.code = extended_code & 0xFF;
  e.extended_code = extended_code;
  e.message = std::move(message);
  return e;
}

SqliteError SqliteError::conversion(IoError cause) {
  SqliteError e;
  e.kind = Kind::Conversion;
  e.cause = std::move(cause);
  return e;
}

SqliteError SqliteError::column_read(int column, std::string found) {
  SqliteError e;
  e.kind = Kind::ColumnRead;
  e.column = column;
  e.found = std::move(found);
  return e;
}

SqliteError SqliteError::no_row() {
  SqliteError e;
  e.kind = Kind::NoRow;
  return e;
}

bool SqliteError::is_busy_or_locked() const {
  return kind == Kind::Failure && (code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

std::string SqliteError::to_string() const {
  switch (kind) {
    case Kind::Failure:
      return message ? *message : std::string(sqlite3_errstr(extended_code));
    case Kind::Conversion:
      return cause ? cause->message : "conversion failed";
    case Kind::ColumnRead:
      return "column " + std::to_string(column) + " cannot be read: found " + found;
    case Kind::NoRow:
      return "query returned no rows";
  }
  return "sqlite error";
}

}  // namespace qel::store
