#pragma once
// The daemon's handle on the context store's bare git repository: branches, worktrees,
// commits, fast-forwards, merge commits and bundles. Every operation is a few git commands;
// nothing is cached and no lock is taken (git's own lock files settle concurrent commands).
//
// Branch names and commit ids may come from peers: names must pass is_valid_branch_name and
// peer tips must be full object ids, or the operation fails with InvalidInput before git runs.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/store/bundle_heads.hpp"

namespace qel::store {

// The most branches one imported bundle may bring (after the `only` choice): a bundle with more
// is refused whole, before anything is fetched.
inline constexpr std::size_t kMaxBundleHeads = 1024;

// A branch the asking peer wants, with the tip it already holds when it has one.
struct WantedBranch {
  std::string name;
  std::optional<std::string> peer_tip;
};

// One file of a commit's tree with its content (none when git holds no blob for it).
struct TreeFile {
  std::string path;
  std::optional<std::string> content;
};

class BranchStore {
 public:
  // Creates and configures the bare repository unless the directory already holds "HEAD".
  static IoResult<BranchStore> open(std::filesystem::path repo);

  const std::filesystem::path& repo() const { return repo_; }

  IoResult<bool> branch_exists(std::string_view branch) const;
  IoResult<bool> commit_exists(std::string_view revision) const;
  IoResult<std::optional<std::string>> branch_tip(std::string_view branch) const;
  // a is an ancestor of b or equal to it; unknown revisions read as false.
  IoResult<bool> is_ancestor(std::string_view a, std::string_view b) const;
  IoResult<std::vector<std::string>> list_branches() const;
  // Every local branch with its tip, in one git command.
  IoResult<std::map<std::string, std::string>> branch_tips() const;
  IoResult<std::vector<std::string>> list_files(std::string_view revision) const;
  // Every file of the commit's tree with its bytes, in git's order, in two git commands.
  IoResult<std::vector<TreeFile>> read_files(std::string_view revision) const;
  IoResult<std::optional<std::string>> show_file(std::string_view revision,
                                                 std::string_view path) const;

  IoStatus create_branch(std::string_view branch, std::string_view start) const;
  // Removes the branch, only while it still points at `tip`.
  IoStatus delete_branch(std::string_view branch, std::string_view tip) const;
  // A new branch starts on a parentless commit of the empty tree, "seed <branch>".
  IoStatus ensure_branch(std::string_view branch) const;
  IoStatus ensure_worktree(std::string_view branch, const std::filesystem::path& worktree) const;
  // Checks out a branch that exists into the worktree, unless it holds a checkout already.
  IoStatus add_worktree(std::string_view branch, const std::filesystem::path& worktree) const;
  // Stages the paths (everything when empty) and commits; none when nothing was staged.
  IoResult<std::optional<std::string>> commit_worktree(const std::filesystem::path& worktree,
                                                       const std::vector<std::string>& paths,
                                                       std::string_view message) const;
  IoStatus fast_forward(const std::filesystem::path& worktree, std::string_view revision) const;
  // Stages everything and commits with the worktree's tip and `peer` as parents.
  IoResult<std::string> merge_commit(const std::filesystem::path& worktree, std::string_view peer,
                                     std::string_view message) const;

  // The names put in the bundle, in request order; no file is written when there are none.
  IoResult<std::vector<std::string>> create_bundle(const std::filesystem::path& bundle,
                                                   const std::vector<WantedBranch>& wanted) const;
  // Fetches each branch of the bundle into refs/qel-sync/<name>, all in one fetch; local
  // branches stay as they are. Heads whose names are not valid branch names are skipped; more
  // than kMaxBundleHeads heads is InvalidData. A file that is no bundle fails as git's
  // `bundle list-heads` fails on it ("git ... failed (exit Some(1)): error: ...").
  IoResult<std::map<std::string, std::string>> import_bundle(
      const std::filesystem::path& bundle) const;
  // The same for the heads named in `only`: whatever else the bundle holds is not fetched.
  IoResult<std::map<std::string, std::string>> import_bundle(
      const std::filesystem::path& bundle, const std::set<std::string>& only) const;

 private:
  explicit BranchStore(std::filesystem::path repo) : repo_(std::move(repo)) {}
  std::vector<std::string> in_repo(std::initializer_list<std::string> args) const;
  // The heads the bundle's header names, from the header itself or, for a file the header
  // reader does not take, from `git bundle list-heads`, whose failure is the error.
  IoResult<std::vector<BundleHead>> bundle_heads(const std::filesystem::path& bundle) const;
  IoResult<std::map<std::string, std::string>> import_heads(
      const std::filesystem::path& bundle, const std::set<std::string>* only) const;

  std::filesystem::path repo_;
};

}  // namespace qel::store
