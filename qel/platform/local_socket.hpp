#pragma once
// The local socket of this daemon: a Unix stream socket named by a plain name in the user's
// private socket directory (see local_socket_path.hpp).

#include <sys/types.h>

#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/platform/local_socket_listener.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::platform {

// In default_local_socket_dir().
IoResult<LocalListener> listen_local(std::string_view name);
IoResult<LocalStream> connect_local(std::string_view name);

// In a given directory (tests, or callers that keep their own place). The directory is
// created on listen and checked on both sides. Connect does not retry: a missing listener
// is NotFound or ConnectionRefused.
IoResult<LocalListener> listen_local_in(std::string_view dir, std::string_view name);
IoResult<LocalStream> connect_local_in(std::string_view dir, std::string_view name);

// Connects without ever blocking past the deadline (a listener whose queue is full makes a
// plain connect wait), to a socket in `dir`, which must belong to `owner`. TimedOut when the
// deadline passes first.
IoResult<LocalStream> connect_local_bounded(std::string_view dir, std::string_view name,
                                            uid_t owner, Deadline deadline);

}  // namespace qel::platform
