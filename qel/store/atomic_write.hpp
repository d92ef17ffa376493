#pragma once
// Whole-file replacement: a reader that opens the target by name sees the complete old content
// or the complete new content, never a torn file, also across a crash or power cut.
//
// The new bytes go to "<name>.tmp" beside the target, are flushed to stable storage, and the
// temporary is renamed over the target; the directory is flushed after. Writers of one target
// are serialised (threads and processes alike) by an exclusive lock on the temporary file, which
// a writer waits on for a bounded time (kLockWait unless told otherwise): a lock someone keeps
// for good fails the write, with the temporary named, instead of stalling it. The temporary's
// name is ours: a link, a FIFO or anything else but a regular file found there is neither
// followed nor waited on, but removed and the file made anew.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/read_file.hpp"
#include "qel/store/lock_wait.hpp"

namespace qel::store {

// Replaces (or creates) target with bytes; the file gets exactly `mode`. The target's
// directory must exist. On failure the target keeps its old content (or stays absent).
IoStatus write_atomic(const std::filesystem::path& target, std::string_view bytes,
                      mode_t mode = 0644, std::chrono::milliseconds lock_wait = kLockWait);

// The same replacement without flushing anything to stable storage: for records rewritten after
// every step of a long task (transfer progress), where a flush per step would cost more than
// the task and a crash may leave either the old or the new content (never a torn one while the
// system runs).
IoStatus write_atomic_unflushed(const std::filesystem::path& target, std::string_view bytes,
                                mode_t mode = 0644);

// The target's current content, or the error of reading it (kind NotFound when absent).
using CurrentContent = IoResult<std::string>;

// Like write_atomic, but first asks `should_write` about the target's current content (read
// within `current`, so a target far larger than its kind of file is an error, not a read) while
// holding the writers' lock, so that check and write are one step for every writer that goes
// through this file. Result: whether it wrote. Used for create-if-absent of secrets and ids.
IoResult<bool> write_atomic_if(const std::filesystem::path& target, std::string_view bytes,
                               mode_t mode, FileReadBound current,
                               const std::function<bool(const CurrentContent&)>& should_write);

// Puts the complete file `source` at `target` in one step, consuming the source: its data is
// flushed, then it is renamed over the target when both lie on one file system, else copied
// through the target's temporary (under the writers' lock) and renamed. The target gets `mode`.
// Large files thus reach their place without passing through memory whole.
IoStatus move_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                         mode_t mode = 0644);

// "<name>.tmp" in the target's directory; "epoch.tmp" when the target has no usable final name.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

}  // namespace qel::store
