#pragma once
// File access inside a worktree whose contents peers choose. Every step below the worktree goes
// through a directory descriptor and refuses symbolic links, so a name can never lead outside.
// Relative paths must pass is_safe_tree_path; others are refused with InvalidInput.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"

namespace qel::store {

// The file's bytes; none when it is missing, is no regular file, or is reached through a link.
std::optional<std::string> read_worktree_file(const std::filesystem::path& worktree,
                                              std::string_view rel_path);

// Creates missing parent directories and writes (creating or truncating) the file.
IoStatus write_worktree_file(const std::filesystem::path& worktree, std::string_view rel_path,
                             std::string_view bytes);

// Removes the file; a missing one is not an error.
IoStatus remove_worktree_file(const std::filesystem::path& worktree, std::string_view rel_path);

}  // namespace qel::store
