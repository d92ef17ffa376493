#pragma once
// Starts a program that runs on its own: no handle, no zombie, no controlling terminal.
//
// A double fork: the intermediate child starts the program, hands its pid back and exits at
// once; the program is re-parented to init (or the nearest subreaper), which collects it when it
// ends. An exec failure is still reported as an error.

#include <cstdint>

#include "qel/base/io_error.hpp"
#include "qel/platform/process_spec.hpp"

namespace qel::platform {

enum class DetachScope {
  // The intermediate calls setsid: the program leaves the caller's session, so a hang-up of the
  // caller's terminal cannot reach it. By default it stays an ordinary member of that session,
  // which can never acquire a controlling terminal.
  NewSession,
  // The program stays in the caller's session (in a process group of its own when asked).
  CallerSession,
};

struct DetachOptions {
  DetachScope scope = DetachScope::NewSession;
  // The program leads a process group of its own (pgid == pid), so the group can be signalled
  // by the program's pid.
  bool own_group = false;
  // With NewSession: the program itself leads the new session (sid == pgid == pid), so its
  // whole session can be found and ended by its pid.
  bool lead_session = false;
};

// Standard streams may be Inherit or Null; a Pipe is refused with InvalidInput because nobody
// would hold its other end. Returns the program's pid.
IoResult<uint32_t> spawn_detached(const ProcessSpec& spec, DetachOptions options = {});

}  // namespace qel::platform
