#pragma once
// The identity to drop to when the daemon was started with sudo: the invoking user's.
//
// Only a process running as root that carries SUDO_UID and SUDO_GID drops; anything else (not
// root, the variables missing or not plain decimal, the invoker itself root) means no change.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "qel/platform/process_spec.hpp"

namespace qel::platform {

// From this process's effective uid and environment; supplementary groups from the user
// database when the invoking user is found there.
std::optional<UserIdentity> unelevated_identity();

// The rule on given inputs, without supplementary groups.
std::optional<UserIdentity> unelevated_identity_from(uid_t effective_uid,
                                                     std::optional<std::string_view> sudo_uid,
                                                     std::optional<std::string_view> sudo_gid);

}  // namespace qel::platform
