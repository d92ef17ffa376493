#pragma once
// Brings a local context branch and its worktree up to a peer's tip after a bundle import:
// creates the branch when it is missing, leaves it when it already holds the tip,
// fast-forwards when every file difference goes the peer's way, and otherwise merges file by
// file under the provenance-vector rule, ending with a two-parent merge commit.
//
// Peers choose the file paths: a path that is not safe to create inside the worktree is never
// written and counts as kept, so neither a fast-forward nor a fresh checkout brings it in.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/store/contextstore.hpp"
#include "qel/store/provenance.hpp"

namespace qel::store {

struct MergeOutcome {
  std::string branch;
  std::vector<std::string> taken;
  std::vector<std::string> kept;
  std::vector<std::string> conflicts;
  std::optional<std::string> merge_commit;
  bool created = false;
};

// "a-<name>" -> <root>/agents/<name>, "p-<name>" -> <root>/projects/<name>. Anything else fails
// with InvalidInput ("not a context branch: <branch>"), as does an empty or unsafe name.
IoResult<std::filesystem::path> context_branch_worktree(const std::filesystem::path& root,
                                                        std::string_view branch);

// The first known path (in byte order) whose flat form followed by '.' begins the copy's name.
std::optional<std::string> find_conflict_base(std::string_view copy_name,
                                              const std::set<std::string>& known_paths);

// What the caller already knows of the local branch before the merge.
enum class LocalBranch {
  Unread,   // nothing: the merge reads its tip
  Missing,  // it was not there when the caller listed the branches (it may have come since)
};

// `peer_tip` must be a full object id already present in the repository. A branch said to be
// Missing is created from the peer's tip without reading its tip first; should it exist by then
// after all, it is merged like any branch that exists.
IoResult<MergeOutcome> sync_merge(const ContextStore& store, std::string_view branch,
                                  std::string_view peer_tip,
                                  LocalBranch seen = LocalBranch::Unread);

}  // namespace qel::store
