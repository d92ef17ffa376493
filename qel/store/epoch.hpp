#pragma once
// A persistent counter that only grows: bare decimal text in a file (identity/epoch for the
// node's own). Every value is on disk before it is handed out, so values keep increasing across
// restarts. The holder serialises calls to next(); the file is read only at open.

#include <cstdint>
#include <filesystem>

#include "qel/base/io_error.hpp"

namespace qel::store {

class EpochCounter {
 public:
  // Never fails: a missing, unreadable or malformed file starts the count at 0, and so does one
  // far larger than a count (it is not read); the first next() replaces it.
  static EpochCounter open(std::filesystem::path path);

  uint64_t current() const { return value_; }

  // The next value, written to the file first. On failure the value stays, and the next call
  // tries the same number again. Stops the process when the counter would overflow.
  IoResult<uint64_t> next();

  const std::filesystem::path& path() const { return path_; }

 private:
  EpochCounter(std::filesystem::path path, uint64_t value)
      : path_(std::move(path)), value_(value) {}

  std::filesystem::path path_;
  uint64_t value_;
};

}  // namespace qel::store
