#pragma once
// A write to a closed pipe or socket must be an EPIPE error value, not the end of the daemon.

namespace qel::platform {

// Sets SIGPIPE to ignored for the whole process; calling it again changes nothing. Children
// started through this layer get the default disposition back before exec.
void ignore_sigpipe();

}  // namespace qel::platform
