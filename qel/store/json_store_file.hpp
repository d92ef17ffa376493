#pragma once
// The common life of a JSON store file: load whole or fall back to the empty store, save
// pretty-printed through an atomic replacement, and run load-change-save cycles under a lock so
// that two writers of one file never lose each other's changes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/platform/file_lock.hpp"

namespace qel::store {

// Far above what any store of a user's machines holds (hundreds of subnets, members and
// addresses take a few hundred KiB): a larger file is no store of ours, and is refused from its
// size instead of being read into memory whole, at start-up and at every pass that loads it.
inline constexpr uint64_t kMaxStoreFileBytes = 16 * 1024 * 1024;

// The file's text when it can be read, is no larger than `max_bytes` and is valid UTF-8; none
// otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path,
                                          uint64_t max_bytes = kMaxStoreFileBytes);

// The parsed record, or none when the file is missing, unreadable, larger than a store can be,
// not UTF-8 or does not parse.
template <class T>
std::optional<T> read_json_store(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto parsed = json::from_text<T>(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

template <class T>
T load_json_store(const std::filesystem::path& path) {
  auto loaded = read_json_store<T>(path);
  return loaded ? std::move(*loaded) : T{};
}

// Creates the parent directory (0700, with any missing ancestor) and atomically replaces the
// file with `text` and the file mode `mode`: owner-only, as the stores live in identity/.
IoStatus save_store_text(const std::filesystem::path& path, std::string_view text,
                         mode_t mode = 0600);

// Two-space indentation, no line break at the end.
template <class T>
std::string store_text(const T& store) {
  return json::to_text(store, json::Style::Pretty);
}

// The lock that every load-change-save cycle of the store at `path` holds: an exclusive lock on
// "<name>.lock" beside it (threads and processes alike). Creates the parent directory (0700).
IoResult<platform::FileLock> lock_store(const std::filesystem::path& path);

}  // namespace qel::store
