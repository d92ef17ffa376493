#pragma once
// Starts a program that runs on its own: no handle, no zombie, no controlling terminal.
//
// A double fork: the intermediate child calls setsid and starts the program, hands its pid back
// and exits at once; the program is re-parented to init (or the nearest subreaper), which
// collects it when it ends. An exec failure is still reported as an error.

#include <cstdint>

#include "qel/base/io_error.hpp"
#include "qel/platform/process_spec.hpp"

namespace qel::platform {

// Standard streams may be Inherit or Null; a Pipe is refused with InvalidInput because nobody
// would hold its other end. Returns the program's pid.
IoResult<uint32_t> spawn_detached(const ProcessSpec& spec);

}  // namespace qel::platform
