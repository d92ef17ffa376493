#pragma once
// What /proc says about a process: its place in the process tree (parent, group, session), its
// state, its owner and when it started. Used to tell whether a pid read from a file still
// names the process that was started, and to find the members of a process tree.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qel::platform {

struct ProcessInfo {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  uint64_t start_ticks = 0;  // clock ticks after boot
  uid_t uid = 0;             // the owner of /proc/<pid>: the effective uid

  bool is_zombie() const { return state == 'Z' || state == 'X'; }
};

// None when the process does not exist (or vanished while it was read).
std::optional<ProcessInfo> read_process_info(pid_t pid);

// Every process that could be read; processes that end meanwhile are left out.
std::vector<ProcessInfo> list_processes();

// When the process started, as nanoseconds since the Unix epoch, through the current offset
// between the wall clock and the boot clock (exact to one clock tick while nobody sets the
// clock).
int64_t process_start_unix_ns(const ProcessInfo& info);

// Whether `pid` is a running process (a zombie is not) that `uid` owns and that started no later
// than `not_after` (nanoseconds since the Unix epoch, e.g. when its pid was written down). A
// process that reuses a recorded pid started after the record was made, so it never passes.
bool is_recorded_process(pid_t pid, uid_t uid, int64_t not_after_unix_ns);
// The same, giving the process's information when it passes.
std::optional<ProcessInfo> recorded_process(pid_t pid, uid_t uid, int64_t not_after_unix_ns);

// The modification time of a file as nanoseconds since the Unix epoch; none when unreadable.
std::optional<int64_t> file_mtime_unix_ns(const std::filesystem::path& path);

}  // namespace qel::platform
