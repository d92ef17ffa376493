#pragma once
// Ending a process together with everything it started.
//
// The tree of a root process is: the root; every process whose parent is in the tree; and,
// when the root leads its process group or session, every member of that group or session (a
// child that moved to a group of its own stays in the session; one that made a session of its
// own is still found by its parent while that lives). Members are stopped first, so none can
// fork a new member unseen while the tree is walked again, then all are killed. Each signal
// goes through a pidfd opened after the process was identified, so a pid that is reused
// meanwhile is never hit.

#include <sys/types.h>

#include "qel/platform/process_info.hpp"

namespace qel::platform {

// SIGKILL to the root's whole tree. A root that is gone or a zombie does nothing; processes
// that refuse the signal (another user's) are skipped.
void kill_process_tree(pid_t root);
// The same for a root identified before (its start time must still match).
void kill_process_tree(const ProcessInfo& root);

}  // namespace qel::platform
