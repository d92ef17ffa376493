#pragma once
// Ending a process together with everything it started.
//
// The tree of a root process is: the root; every process whose parent is in the tree; and,
// when the root leads its process group or session, every member of that group or session (a
// child that moved to a group of its own stays in the session; one that made a session of its
// own is still found by its parent while that lives). Members are stopped first, so none can
// fork a new member unseen while the tree is walked again, then all are killed. Each signal
// goes through a pidfd opened after the process was identified, so a pid that is reused
// meanwhile is never hit. Where the kernel gives no pidfd, each member is signalled by pid
// with kill(2) right after its identity was checked again (a stopped member cannot end by
// itself, so its pid stays its own until the kill).

#include <sys/types.h>

#include "qel/base/io_error.hpp"
#include "qel/platform/pid_signal.hpp"
#include "qel/platform/process_info.hpp"

namespace qel::platform {

// SIGKILL to the root's whole tree. A root that is gone or a zombie does nothing. A member
// that cannot be signalled (another user's, or no call left that reaches it) is skipped and
// the others are still killed; the error then says how many were missed and why the first one
// was.
IoStatus kill_process_tree(pid_t root, const SignalCalls& calls = SignalCalls::system());
// The same for a root identified before (its start time must still match).
IoStatus kill_process_tree(const ProcessInfo& root,
                           const SignalCalls& calls = SignalCalls::system());

}  // namespace qel::platform
