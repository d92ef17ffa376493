#pragma once
// Starting the daemon as the user it serves when the caller runs elevated (as root): a daemon
// running as root would put its sockets where the user cannot reach them.
//
// The user is the one unelevated_identity names (sudo's invoker, pkexec's, else the owner of
// the data home). The daemon drops to that user's groups, group and uid, in that order, before
// it runs; its environment is built from the user's account (HOME, USER, LOGNAME, SHELL, PATH,
// the user's runtime directory when the user has one, so the daemon's sockets lie where the
// user's own programs look, and QEL_HOME when the caller has it set and not empty), never the
// caller's; it starts in a session of its own, in "/", from an argument vector.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/daemon/lifecycle/launch_rung.hpp"
#include "qel/daemon/lifecycle/launch_settings.hpp"
#include "qel/daemon/lifecycle/seedmap.hpp"
#include "qel/platform/process_spec.hpp"
#include "qel/platform/user_account.hpp"

namespace qel::daemon {

struct DeelevatedDaemon {
  platform::UserIdentity identity;
  platform::UserAccount account;
  std::vector<std::pair<std::string, std::string>> environment;
  // Where that daemon answers: the user's socket directory and the seed name of the data home
  // it resolves from its environment.
  SeedProbeTarget probe;
};

// None when no de-elevation is needed: the caller is not elevated, or no unelevated user is
// found. An error when a user is found but has no account entry to build its environment from.
// `home` is the data home whose owner is looked for.
IoResult<std::optional<DeelevatedDaemon>> plan_deelevated_daemon(const LaunchSettings& settings,
                                                                 const std::filesystem::path& home);

// The same from given facts (tests).
IoResult<DeelevatedDaemon> deelevated_daemon_for(const platform::UserIdentity& identity,
                                                 const LaunchSettings& settings);

// Starts the command as planned; its process id.
IoResult<uint32_t> spawn_deelevated(const LaunchCommand& command, const DeelevatedDaemon& plan);

// "DEELEVATE_FAIL: {} — refusing to start an ELEVATED daemon (it would deny unelevated
// clients); run qel from an unelevated shell".
IoError deelevate_fail(const IoError& cause);

}  // namespace qel::daemon
