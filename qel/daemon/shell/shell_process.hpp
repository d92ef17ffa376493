#pragma once
// The processes of a hosted shell known by the pid files in its directory: "shell.pid" (written
// when the shell starts) and "waker.pid" (written by the shell's waker, which is not part of
// this system).
//
// A pid file can outlive its process and later name an unrelated one. A pid read from a file is
// therefore only believed while it names a running process of this user that started no later
// than the file was written; anything else is never signalled.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "qel/base/io_error.hpp"

namespace qel::daemon {

inline constexpr const char* kShellPidFile = "shell.pid";
inline constexpr const char* kWakerPidFile = "waker.pid";
inline constexpr const char* kWakerGaveUpFile = "waker.gaveup";

struct RecordedPid {
  uint32_t pid = 0;
  int64_t recorded_unix_ns = 0;  // when the file was last written
};

// The pid in a pid file: its text, trimmed of white space, as an unsigned 32-bit number;
// `non_zero` also refuses 0. None when missing, unreadable or malformed.
std::optional<RecordedPid> read_pid_file(const std::filesystem::path& file, bool non_zero);

// Whether the recorded pid still names the process that was started: running (a finished
// child of ours is collected first, so it never reads as running), owned by this user, and
// started no later than the record (give or take the file clock's coarseness).
bool recorded_process_alive(const RecordedPid& record);

// Forcibly ends the recorded process and everything it started (see platform/process_tree);
// nothing when the record no longer names that process. The error names the processes that no
// signal reached.
IoStatus kill_recorded_process_tree(const RecordedPid& record);

// kill_recorded_process_tree on the shell's "shell.pid", when it holds a non-zero pid.
IoStatus kill_shell_process(const std::filesystem::path& dir);

// Ends the shell's waker when "waker.pid" names it, then removes "waker.pid" (a failed removal
// is ignored); the error is the kill's.
IoStatus stop_waker(const std::filesystem::path& dir);

// Removes "waker.gaveup", ignoring a failure.
void clear_waker_gaveup(const std::filesystem::path& dir);

}  // namespace qel::daemon
