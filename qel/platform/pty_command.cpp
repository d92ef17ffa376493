/*
 * Settles in the parent what a program will start with: its environment, its executable and its
 * directory. The environment has to be built first, because the spawn code takes PATH for
 * resolve_executable and HOME for choose_working_dir from the finished list. The functions share
 * no state, and their file system checks hold only for that moment, so a later exec or chdir can
 * still fail.
 */
#include "qel/platform/pty_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qel::platform {

namespace {

// An entry without '=' counts as all name, so "FOO" and "FOO=1" both match a change to FOO.
std::string_view env_name(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the C library's exec*p uses when PATH is unset.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

}  // namespace

std::vector<std::string> build_child_environment(const std::vector<std::string>& base,
                                                 const std::vector<PtyEnvChange>& changes) {
  std::vector<std::string> env = base;
  for (const auto& change : changes) {
    auto same = [&](const std::string& entry) { return env_name(entry) == change.name; };
    // Replacing at the first match keeps its position: {A=1, B=2, A=3} with A set to 9 becomes
    // {A=9, B=2}; removing A leaves {B=2}.
    auto it = std::find_if(env.begin(), env.end(), same);
    if (!change.value) {
      env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    } else if (it != env.end()) {
      *it = change.name + "=" + *change.value;
      // A hand-built environment may hold a name twice; the child must see one value.
      env.erase(std::remove_if(std::next(it), env.end(), same), env.end());
    } else {
      env.push_back(change.name + "=" + *change.value);
    }
  }
  return env;
}

std::optional<std::string> find_env(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // The length test skips a bare "NAME", which has no '=' to step over; "NAME=" passes and gives
    // an empty value.
    if (env_name(entry) == name && entry.size() > name.size()) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

IoResult<std::string> resolve_executable(const std::string& program,
                                         const std::optional<std::string>& path) {
  if (program.empty()) return Err{IoError::make(IoKind::InvalidInput, "program name is empty")};
  // exec would see only the part before the NUL and run another program than the one named.
  if (program.find('\0') != std::string::npos)
    return Err{IoError::make(IoKind::InvalidInput, "program name holds a NUL byte")};
  // A path is not checked here; a missing file shows up only when exec fails.
  if (program.find('/') != std::string::npos) return program;

  const std::string dirs = path.value_or(kDefaultPath);
  bool found_unrunnable = false;
  std::size_t start = 0;
  for (;;) {
    // "/a::/b" yields "/a", then an empty piece that becomes ".", then "/b", which has no ':'
    // after it and ends the loop.
    const std::size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::eaccess(candidate.c_str(), X_OK) == 0) return candidate;
      // Remembered rather than returned, since a later directory may hold a runnable match.
      found_unrunnable = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (found_unrunnable) {
    return Err{IoError::make(IoKind::PermissionDenied,
                             "program " + program + " found on PATH but not executable")};
  }
  return Err{IoError{IoKind::NotFound, ENOENT, "program " + program + " not found on PATH"}};
}

std::optional<std::string> choose_working_dir(const std::optional<std::string>& cwd,
                                              const std::vector<std::string>& child_env) {
  if (cwd && is_directory(*cwd)) return cwd;
  if (auto home = find_env(child_env, "HOME"); home && is_directory(*home)) return home;
  return std::nullopt;
}

}  // namespace qel::platform
