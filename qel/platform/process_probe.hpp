#pragma once
// Questions about processes known only by number, and the guard every signal goes through.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "qel/base/io_error.hpp"

namespace qel::platform {

// The pid as pid_t when it names one process that may be signalled: > 0 and within pid_t.
// kill(2) gives 0 and negative numbers group-wide and system-wide meanings, so a number from a
// record or a peer must never reach it unchecked.
std::optional<pid_t> signalable_pid(int64_t pid);

// The process group id as pid_t when the group may be signalled: > 1 and within pid_t.
// kill(-1, sig) reaches every process we may signal, so group 1 is refused too.
std::optional<pid_t> signalable_group(int64_t pgid);

// Sends `sig` to one process; InvalidInput for a pid that signalable_pid refuses.
IoStatus signal_process(int64_t pid, int sig);

// Sends `sig` to a whole process group; InvalidInput for a group that signalable_group refuses.
IoStatus signal_process_group(int64_t pgid, int sig);

// Whether a process of that id exists (a zombie counts until it is reaped). 0 and ids that do
// not fit pid_t are not alive; a process we may not signal (EPERM) is alive.
bool pid_alive(uint32_t pid);

// Collects the exit status of `pid` without blocking when it is a finished child of this
// process, so it stops counting as alive. Never touches other processes' children and never
// waits for "any child".
void reap_process(uint32_t pid);

}  // namespace qel::platform
