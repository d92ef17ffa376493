#pragma once
// What to start: the description that child_process, run_to_completion and spawn_detached take.
// Programs are always started from an argv vector; no shell ever parses a command line.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::platform {

enum class StdioMode {
  Inherit,  // the daemon's own descriptor
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the caller gets
};

// The identity a child drops to before exec (see unelevated.hpp).
struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; empty leaves none
};

struct ProcessSpec {
  // argv[0] is the program: a name without '/' is searched in the child's PATH (the PATH of the
  // environment the child gets), one with '/' is used as given.
  std::vector<std::string> argv;
  // Working directory of the child; the daemon's own when absent.
  std::optional<std::filesystem::path> cwd;
  // Start from an empty environment instead of the daemon's.
  bool clear_env = false;
  // The environment to start from ("NAME=value" entries) in place of the daemon's own when it is
  // given and clear_env is not set.
  std::optional<std::vector<std::string>> base_env;
  // Applied in order on top of the starting environment: a value sets, none removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Null;
  StdioMode stderr_mode = StdioMode::Null;
  // When set, the child takes this identity (groups, gid, then uid) before exec.
  std::optional<UserIdentity> run_as;

  ProcessSpec& set_env(std::string name, std::string value) {
    env_changes.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ProcessSpec& unset_env(std::string name) {
    env_changes.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

}  // namespace qel::platform
