#pragma once
// What to start on a pseudo-terminal and at what size. Pure data plus the decisions the parent
// makes before forking (program lookup, environment, working directory), kept apart so they
// can be tested without starting anything.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/io_error.hpp"

namespace qel::platform {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// One change to the inherited environment; no value removes the variable.
struct PtyEnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct PtyCommand {
  // A path (holds '/'), or a bare name looked up in the PATH of the child's environment.
  // Scripts run through their own "#!" line; nothing goes through a shell.
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program` as given
  // Used when it names an existing directory; else HOME of the child's environment when
  // that does; else the parent's current directory.
  std::optional<std::string> cwd;
  std::vector<PtyEnvChange> env;  // applied in order over the parent's environment
  // "NAME=value" entries standing for the parent's environment; its own when none is given.
  std::optional<std::vector<std::string>> base_env;

  void set_env(std::string name, std::string value) {
    env.push_back({std::move(name), std::move(value)});
  }
  void remove_env(std::string name) { env.push_back({std::move(name), std::nullopt}); }
};

// "NAME=value" entries: `base` with `changes` applied in order (a later change wins).
std::vector<std::string> build_child_environment(const std::vector<std::string>& base,
                                                 const std::vector<PtyEnvChange>& changes);

// The value of `name` in "NAME=value" entries.
std::optional<std::string> find_env(const std::vector<std::string>& env, std::string_view name);

// The file to exec: `program` itself when it holds '/', else the first executable regular
// file "<dir>/<program>" over the ':'-separated `path` (an empty entry is "."). NotFound,
// or PermissionDenied when only non-executable matches exist.
IoResult<std::string> resolve_executable(const std::string& program,
                                         const std::optional<std::string>& path);

// The directory the child starts in (see PtyCommand::cwd); nullopt keeps the parent's.
std::optional<std::string> choose_working_dir(const std::optional<std::string>& cwd,
                                              const std::vector<std::string>& child_env);

}  // namespace qel::platform
