#pragma once
// The identity to drop to when the daemon is started by root on a user's behalf.
//
// Only a process running as root (elevated) drops, to the first of: the user who ran sudo
// (SUDO_UID and SUDO_GID), the user who ran pkexec (PKEXEC_UID, with that user's primary group),
// the owner of the data home. Values that are not plain decimal, or that name root itself, are
// passed over; when nothing names a user there is no change.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/platform/process_spec.hpp"

namespace qel::platform {

struct ProcessSettings;

// Whether this process runs elevated: as root.
bool process_is_elevated();

// What the rule looks at.
struct ElevationFacts {
  uid_t effective_uid = 0;
  std::optional<std::string> sudo_uid;
  std::optional<std::string> sudo_gid;
  std::optional<std::string> pkexec_uid;
  std::optional<uid_t> data_home_owner;
  std::optional<gid_t> data_home_group;
};

// The rule on given facts, without supplementary groups; `primary_group` gives a user's primary
// group (none when the user is unknown: PKEXEC_UID then names nobody).
std::optional<UserIdentity> unelevated_identity_from(
    const ElevationFacts& facts, const std::function<std::optional<gid_t>(uid_t)>& primary_group);

// From this process's effective uid and environment and the owner of `data_home` (when given and
// present); supplementary groups from the user database when the user is found there.
std::optional<UserIdentity> unelevated_identity(
    const std::optional<std::filesystem::path>& data_home);
// The same with the variables of `settings` in place of the environment's.
std::optional<UserIdentity> unelevated_identity(
    const std::optional<std::filesystem::path>& data_home, const ProcessSettings& settings);
// The sudo rule alone.
std::optional<UserIdentity> unelevated_identity();
std::optional<UserIdentity> unelevated_identity(const ProcessSettings& settings);

// The sudo rule on given inputs, without supplementary groups.
std::optional<UserIdentity> unelevated_identity_from(uid_t effective_uid,
                                                     std::optional<std::string_view> sudo_uid,
                                                     std::optional<std::string_view> sudo_gid);

}  // namespace qel::platform
