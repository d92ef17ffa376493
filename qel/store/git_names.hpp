#pragma once
// Checks on the names that peers choose for context branches: branch names, commit ids and
// file paths inside a synced tree. Anything refused here never reaches git or the file system.

#include <cstddef>
#include <string_view>

namespace qel::store {

// A name git accepts under refs/heads/ that also cannot be mistaken for an option: no leading
// '-', no "..", no component starting with '.' or ending in ".lock", no control characters,
// space, '~', '^', ':', '?', '*', '[', '\\', no "@{", not "@", no empty component, no trailing
// '.' or '/'.
bool is_valid_branch_name(std::string_view name);

// A full object id as git prints it: 40 (SHA-1) or 64 (SHA-256) lower-case hex digits.
bool is_full_object_id(std::string_view text);

// The longest file name the file systems we run on accept (NAME_MAX).
inline constexpr std::size_t kMaxPathComponent = 255;

// One path component that is safe to create inside a worktree: not empty, not "." or "..",
// no '/', '\\', ':' or NUL, not ".git" in any letter case, and no longer than a file name
// may be (a longer one could never be checked out).
bool is_safe_path_component(std::string_view component);

// A relative path made of safe components separated by single '/'.
bool is_safe_tree_path(std::string_view path);

}  // namespace qel::store
