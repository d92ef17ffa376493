#pragma once
// The registry host's files in its directory (identity/registry in a daemon): one
// "<subnet>.json" per subnet registry, "heard.meta" (when each peer was last heard) and
// "repair-evict.meta" (old keys of rekeyed machines, waiting to be evicted).
//
// Subnet names arrive from peers through pairing, so a name becomes a file name only when it is
// one safe path component; any other name has no file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "qel/base/io_error.hpp"

namespace qel::daemon {

inline constexpr std::string_view kHeardFile = "heard.meta";
inline constexpr std::string_view kRepairEvictFile = "repair-evict.meta";
inline constexpr int kRegistryRenameAttempts = 5;

// "<dir>/<subnet>.json"; none when the name is not one safe path component (empty, "." or "..",
// or holding '/' or NUL).
std::optional<std::filesystem::path> registry_file_path(const std::filesystem::path& dir,
                                                        std::string_view subnet);

using RenameSleep = std::function<void(std::chrono::milliseconds)>;

// Replaces `target` with `bytes`: writes a temporary file beside it whose name is unique to this
// write ("<stem>.<random>.json.tmp", created exclusively, so two writers never share one, not
// even a subnet named "heard" and heard.meta), then renames it over the target, trying the
// rename 5 times with pauses of 20, 40, 80 and 160 ms. The directory must exist; nothing is
// flushed to disk. On final failure the temporary file is removed and the last rename error
// returned.
IoStatus write_json_atomic(const std::filesystem::path& target, std::string_view bytes,
                           const RenameSleep& sleep = {});

}  // namespace qel::daemon
