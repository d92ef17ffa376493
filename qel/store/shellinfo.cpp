/*
 * Stores shell records as info.json in one directory per shell, below the owner's shells
 * directory. Reading treats a bad record as absent, and listing, resolving and removing build on
 * that. resolve_shell turns a name or alias into the directory name, trying the direct path before
 * it scans the sorted list. remove_shell resolves first and then deletes the directory with its
 * contents.
 */
#include "qel/store/shellinfo.hpp"

#include <algorithm>

#include "qel/base/read_file.hpp"
#include "qel/base/utf8.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/atomic_write.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::store {
namespace fs = std::filesystem;

// The text is written as a JSON string, so quotes and control characters in an alias come out
// escaped.
std::string ShellInfoError::debug_string() const {
  switch (kind) {
    case Kind::AliasTaken:
      return "AliasTaken(" + json::to_text(text) + ")";
    case Kind::NotFound:
      return "NotFound(" + json::to_text(text) + ")";
    case Kind::Io:
      return "Io(" + (io ? io->message : std::string()) + ")";
  }
  return "Io()";
}

std::optional<ShellInfo> read_shell_info(const fs::path& dir) {
  auto text = read_regular_file(info_json_path(dir), {.max_bytes = kMaxInfoJsonBytes});
  if (!text.ok() || !qel::is_valid_utf8(*text)) return std::nullopt;
  auto info = json::from_text<ShellInfo>(*text);
  // Sessions keep their record under the same file name, so the type field tells a shell's record
  // apart.
  if (!info.ok() || info->type != "Shell") return std::nullopt;
  return std::move(info).value();
}

IoStatus write_shell_info(const fs::path& dir, const ShellInfo& info) {
  // A shell's directory holds its link token, a secret: it is the user's alone.
  QEL_TRY(platform::create_private_dirs(dir));
  // Comes after the directory step, so the record is written only once that has succeeded.
  return write_atomic(info_json_path(dir), json::to_text(info, json::Style::Pretty));
}

std::vector<ListedShell> list_shells(const fs::path& base, std::string_view owner) {
  std::vector<ListedShell> shells;
  // The owner becomes a path component: one that is no single component owns nothing.
  if (!is_single_component(owner)) return shells;
  std::error_code ec;
  fs::directory_iterator it(shells_dir(base, owner), ec);
  if (ec) return shells;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // symlink_status looks at the entry itself, so a link to a directory is skipped.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_directory(status)) continue;
    if (auto info = read_shell_info(it->path())) {
      shells.emplace_back(qel::to_utf8_lossy(it->path().filename().string()), std::move(*info));
    }
  }
  // Directory order is unspecified. Sorting by name makes the list repeatable and settles which
  // shell wins when two share an alias.
  std::sort(shells.begin(), shells.end(),
            [](const ListedShell& a, const ListedShell& b) { return a.first < b.first; });
  return shells;
}

std::optional<ListedShell> resolve_shell(const fs::path& base, std::string_view owner,
                                         std::string_view name_or_alias) {
  if (!is_single_component(owner)) return std::nullopt;
  // A directory name takes precedence over another shell's equal alias. Text that can't be a path
  // component skips this lookup but may still match an alias below.
  if (is_single_component(name_or_alias)) {
    if (auto info = read_shell_info(shell_dir(base, owner, name_or_alias))) {
      return ListedShell{std::string(name_or_alias), std::move(*info)};
    }
  }
  for (auto& shell : list_shells(base, owner)) {
    if (shell.second.alias == name_or_alias) return std::move(shell);
  }
  return std::nullopt;
}

Result<std::string, ShellInfoError> remove_shell(const fs::path& base, std::string_view owner,
                                                 std::string_view name_or_alias) {
  auto shell = resolve_shell(base, owner, name_or_alias);
  if (!shell) {
    // An owner that is no single component also ends here, because resolve_shell finds nothing for
    // it.
    return Err{ShellInfoError{ShellInfoError::Kind::NotFound, std::string(name_or_alias), {}}};
  }
  std::error_code ec;
  fs::remove_all(shell_dir(base, owner, shell->first), ec);
  if (ec) {
    return Err{ShellInfoError{ShellInfoError::Kind::Io,
                              {},
                              IoError::from_errno(ec.value(), "remove shell " + shell->first)}};
  }
  // Gives back the directory name, so a caller that passed an alias learns which shell was
  // removed.
  return shell->first;
}

}  // namespace qel::store
