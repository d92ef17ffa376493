#pragma once
// The error value of the SQLite stores.

#include <optional>
#include <string>

#include "qel/base/io_error.hpp"

namespace qel::store {

struct SqliteError {
  enum class Kind {
    Failure,     // reported by SQLite: code, extended_code, message
    Conversion,  // an error of the store's own step (an I/O error): cause
    ColumnRead,  // a column holds what cannot be read as asked: column, found
    NoRow,       // a query that must give a row gave none
  };
  Kind kind = Kind::Failure;
  int code = 0;           // primary result code (low 8 bits)
  int extended_code = 0;  // the full result code
  std::optional<std::string> message;
  std::optional<IoError> cause;
  int column = -1;
  std::string found;

  static SqliteError failure(int extended_code, std::optional<std::string> message);
  static SqliteError conversion(IoError cause);
  static SqliteError column_read(int column, std::string found);
  static SqliteError no_row();

  bool is_busy_or_locked() const;
  std::string to_string() const;
};

}  // namespace qel::store
