/*
 * Finds the file to start for a program text. build_command takes PATH from the process settings
 * or its caller, path_dirs splits it, and resolve_program tries the directories in order until one
 * matches. A text with a slash skips the search.
 */
#include "qel/term/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "qel/platform/process_settings.hpp"

namespace qel::term {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  // The type check is needed because access with X_OK also succeeds on a directory that may be
  // searched.
  return is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string_view file_name_part(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::optional<std::string_view> dir_part(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // "/sh" gives an empty but present value, so resolve_program still treats it as a path.
  return text.substr(0, slash);
}

std::vector<std::string> path_dirs(const std::optional<std::string>& path) {
  std::vector<std::string> dirs;
  if (!path) return dirs;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // ":/bin:" gives ".", "/bin" and "."; a PATH that is set but empty gives just ".".
    dirs.emplace_back(entry.empty() ? "." : entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

ResolvedProgram resolve_program(std::string_view text, const std::vector<std::string>& dirs) {
  if (text.empty()) return Unresolved{};
  if (dir_part(text)) {
    std::string path(text);
    // Unlike the search below, this does not test execute permission, so a file lacking it still
    // resolves.
    if (is_regular_file(path)) return Executable{path};
    return Unresolved{};
  }
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + std::string(text);
    if (is_executable_file(candidate)) return Executable{candidate};
  }
  return Unresolved{};
}

BuiltCommand build_command(std::string_view text) {
  return build_command(text, platform::read_process_settings().path);
}

BuiltCommand build_command(std::string_view text, const std::optional<std::string>& path) {
  auto resolved = resolve_program(text, path_dirs(path));
  if (auto* exe = std::get_if<Executable>(&resolved)) return {exe->path, {}};
  return {std::string(text), {}};
}

}  // namespace qel::term
