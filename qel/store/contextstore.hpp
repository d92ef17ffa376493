#pragma once
// Shared context of agents and projects in git: the bare repository <root>/.seed.git with one
// worktree per context branch ("a-<agent>" at agents/<agent>, "p-<project>" at
// projects/<project>), and conflict copies of files a merge could not settle in each worktree's
// .conflicts directory, committed with the branch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/store/branchstore.hpp"

namespace qel::store {

// The path with every '/' and '\\' replaced by '_'.
std::string flat_path(std::string_view path);
// "<flat>.<first 4 bytes of SHA-256 of the content as hex>.md"
std::string conflict_copy_name(std::string_view path, std::string_view peer_content);

class ContextStore {
 public:
  // Opens (creating when absent) <root>/.seed.git.
  static IoResult<ContextStore> open(std::filesystem::path root);

  const BranchStore& branches() const { return branches_; }
  const std::filesystem::path& root() const { return root_; }

  // <root>/agents/<name>/live-context.md, after making sure the worktree exists. Names must
  // pass the endpoint-id rule (InvalidInput otherwise).
  IoResult<std::filesystem::path> agent_context_path(std::string_view name) const;
  // Commits everything pending in the agent's worktree; none when nothing changed.
  IoResult<std::optional<std::string>> commit_agent(std::string_view name,
                                                    std::string_view message) const;

  // Paths of the copies of `file` in <worktree>/.conflicts, sorted; empty when unreadable.
  static std::vector<std::filesystem::path> conflict_copies(const std::filesystem::path& worktree,
                                                            std::string_view file);
  // Writes the copy unless it exists, then commits the whole worktree. Returns the copy's path.
  IoResult<std::filesystem::path> record_conflict(const std::filesystem::path& worktree,
                                                  std::string_view file,
                                                  std::string_view peer_content) const;

 private:
  ContextStore(BranchStore branches, std::filesystem::path root)
      : branches_(std::move(branches)), root_(std::move(root)) {}

  BranchStore branches_;
  std::filesystem::path root_;
};

}  // namespace qel::store
