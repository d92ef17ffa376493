/*
 * Merges a peer's commit into a local context branch in two stages. First the local tip is found
 * or the branch created, and the peer's files are sorted into take, keep and conflict by comparing
 * them with the worktree. Only then are files changed: conflicts are recorded, and the taken files
 * arrive either by a fast-forward or by single writes closed with a merge commit. The helpers
 * above sync_merge decide which conflict copies are still worth having.
 */
#include "qel/store/syncmerge.hpp"

#include <algorithm>

#include "qel/base/utf8.hpp"
#include "qel/store/git_names.hpp"
#include "qel/store/worktree_file.hpp"

namespace qel::store {
namespace {

constexpr std::string_view kCopyPrefix = ".conflicts/";

// substr clamps to the length of s, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

IoError invalid(std::string message) {
  return IoError::make(IoKind::InvalidInput, std::move(message));
}

// Whether the peer's conflict copy adds nothing: its base file here carries a vector equal to
// or ahead of the copy's.
bool copy_is_settled(const std::filesystem::path& worktree, std::string_view copy_name,
                     std::string_view theirs, const std::set<std::string>& known) {
  const auto base = find_conflict_base(copy_name, known);
  if (!base) return false;
  const auto content = read_worktree_file(worktree, *base);
  if (!content) return false;
  const auto header = read_provenance_header(*content);
  if (!header) return false;
  // With the base file first, FirstAhead means that it already includes the copy's history. Any
  // other order leaves the copy unsettled, as do a missing base, an unreadable one and one without
  // a header.
  const auto order = compare_vectors(header->vector, peer_provenance_header(theirs).vector);
  return order == VectorOrder::Equal || order == VectorOrder::FirstAhead;
}

// Deletes the local copies of `file` that the taken version `theirs` supersedes.
IoStatus drop_superseded_copies(const std::filesystem::path& worktree, std::string_view file,
                                std::string_view theirs) {
  const ProvenanceVector taken = peer_provenance_header(theirs).vector;
  for (const auto& copy : ContextStore::conflict_copies(worktree, file)) {
    const std::string rel = std::string(kCopyPrefix) + copy.filename().string();
    const auto content = read_worktree_file(worktree, rel);
    if (!content) continue;
    // Only copies strictly behind the taken version go. One that is equal, ahead or diverged
    // stays, as does one that could not be read.
    if (compare_vectors(taken, peer_provenance_header(*content).vector) == VectorOrder::FirstAhead)
      QEL_TRY(remove_worktree_file(worktree, rel));
  }
  return {};
}

}  // namespace

IoResult<std::filesystem::path> context_branch_worktree(const std::filesystem::path& root,
                                                        std::string_view branch) {
  std::string_view dir;
  if (starts_with(branch, "a-"))
    dir = "agents";
  else if (starts_with(branch, "p-"))
    dir = "projects";
  else
    return Err{invalid("not a context branch: " + std::string(branch))};
  // Both prefixes are two characters long. The rest becomes a directory name while the whole
  // serves as a git branch name, so each is checked under its own rules.
  const std::string_view name = branch.substr(2);
  if (!is_safe_path_component(name) || !is_valid_branch_name(branch))
    return Err{invalid("invalid context branch name: " + std::string(branch))};
  return root / std::string(dir) / std::string(name);
}

std::optional<std::string> find_conflict_base(std::string_view copy_name,
                                              const std::set<std::string>& known_paths) {
  // The added dot stops one name from claiming the copies of a longer one: for a flat form "note",
  // the copy "notes.x" does not begin with "note.".
  for (const auto& path : known_paths)
    if (starts_with(copy_name, flat_path(path) + ".")) return path;
  return std::nullopt;
}

IoResult<MergeOutcome> sync_merge(const ContextStore& store, std::string_view branch,
                                  std::string_view peer_tip, LocalBranch seen) {
  MergeOutcome outcome;
  outcome.branch = std::string(branch);
  const auto worktree = QEL_TRY(context_branch_worktree(store.root(), branch));
  if (!is_full_object_id(peer_tip))
    return Err{invalid("invalid peer tip: " + std::string(peer_tip))};
  const BranchStore& git = store.branches();
  const std::string peer(peer_tip);

  std::optional<std::string> local;
  // Left empty, local sends control into the creation path below, either because the branch has no
  // tip or because the caller said it was missing.
  if (seen != LocalBranch::Missing) local = QEL_TRY(git.branch_tip(branch));
  std::optional<std::vector<TreeFile>> peer_files;
  if (!local) {
    // A new branch needs only the peer's paths, not their bytes: the checkout writes them.
    const std::vector<std::string> paths = QEL_TRY(git.list_files(peer));
    // On an unsafe path local stays empty and control falls through to ensure_worktree, after
    // which the tip is read again.
    if (!std::all_of(paths.begin(), paths.end(), is_safe_tree_path)) {
      // A checkout of the peer's tree would bring unsafe paths in: start from an empty branch
      // and merge file by file instead.
      outcome.created = true;
    } else if (auto made = git.create_branch(branch, peer); made) {
      // A branch whose worktree could not be made is taken back: left in place it would point
      // every later sync at the same commit that cannot be checked out.
      if (auto added = git.add_worktree(branch, worktree); !added) {
        (void)git.delete_branch(branch, peer);
        return Err{std::move(added).error()};
      }
      outcome.created = true;
      for (const std::string& path : paths) outcome.taken.push_back(to_utf8_lossy(path));
      return outcome;
    } else {
      // Said to be missing, the branch may have come since: then it is merged like any other.
      if (seen != LocalBranch::Missing) return Err{std::move(made).error()};
      local = QEL_TRY(git.branch_tip(branch));
      // With still no tip to merge into, the error from the failed creation is the one reported.
      if (!local) return Err{std::move(made).error()};
    }
  }
  QEL_TRY(git.ensure_worktree(branch, worktree));
  if (!local) local = QEL_TRY(git.branch_tip(branch));
  if (!local) return Err{IoError::make(IoKind::NotFound, "branch vanished: " + outcome.branch)};
  // When the local history already contains the peer's tip there is nothing to merge, and the
  // lists in the outcome stay empty.
  if (*local == peer || QEL_TRY(git.is_ancestor(peer, *local))) return outcome;

  if (!peer_files) peer_files = QEL_TRY(git.read_files(peer));
  // Base candidates come from both sides. Paths under .conflicts are left out so that a conflict
  // copy is not taken for the base of another.
  std::set<std::string> known;
  for (const auto& f : *peer_files)
    if (!starts_with(f.path, ".conflicts")) known.insert(f.path);
  for (auto& path : QEL_TRY(git.list_files(*local)))
    if (!starts_with(path, ".conflicts")) known.insert(std::move(path));

  // Decisions are collected before anything is written, so each one sees the worktree as it was
  // before the merge, and the choice of a fast-forward can rest on the complete result.
  std::vector<std::pair<std::string, std::string>> to_take;
  std::vector<std::pair<std::string, std::string>> to_conflict;
  for (const auto& file : *peer_files) {
    const std::string& path = file.path;
    if (!is_safe_tree_path(path)) {
      outcome.kept.push_back(path);
      continue;
    }
    // A file listed without content is merged as empty text.
    const std::string theirs = file.content.value_or("");
    const auto ours = read_worktree_file(worktree, path);
    if (starts_with(path, kCopyPrefix)) {
      // A copy already present here is left as it is and not counted as kept, so it does not rule
      // out a fast-forward.
      if (ours) continue;
      if (copy_is_settled(worktree, path.substr(kCopyPrefix.size()), theirs, known))
        outcome.kept.push_back(path);
      else
        to_take.emplace_back(path, theirs);
      continue;
    }
    if (ours && *ours == theirs) continue;
    std::optional<ProvenanceHeader> local_header;
    // A local file without a header gets the default one, while an absent file leaves local_header
    // empty. merge_decision can thus tell the two cases apart.
    if (ours) local_header = read_provenance_header(*ours).value_or(local_default_header());
    switch (merge_decision(local_header, peer_provenance_header(theirs))) {
      case MergeDecision::Take:
        to_take.emplace_back(path, theirs);
        break;
      case MergeDecision::Keep:
        outcome.kept.push_back(path);
        break;
      case MergeDecision::Conflict:
        to_conflict.emplace_back(path, theirs);
        break;
    }
  }

  for (const auto& [path, theirs] : to_conflict) {
    QEL_TRY(store.record_conflict(worktree, path, theirs));
    outcome.conflicts.push_back(path);
  }

  // A fast-forward replaces the branch's tree with the peer's, so one kept or conflicting file
  // rules it out, and so do local commits the peer lacks. The taken files then need no separate
  // writes, only listing.
  if (outcome.kept.empty() && outcome.conflicts.empty() && QEL_TRY(git.is_ancestor(*local, peer))) {
    QEL_TRY(git.fast_forward(worktree, peer));
    for (const auto& [path, theirs] : to_take) outcome.taken.push_back(path);
    return outcome;
  }

  for (const auto& [path, theirs] : to_take) {
    QEL_TRY(write_worktree_file(worktree, path, theirs));
    outcome.taken.push_back(path);
    // Copies are dropped only after the new version has been written, so a failed write leaves
    // them in place. Taken conflict copies skip this step, having no copies of their own.
    if (!starts_with(path, ".conflicts")) QEL_TRY(drop_superseded_copies(worktree, path, theirs));
  }

  const std::string message =
      "sync merge " + outcome.branch + " <- " + peer.substr(0, std::min<size_t>(8, peer.size()));
  // Committed even when every file was kept: with the peer's tip as a parent, the next sync to
  // that tip stops at the ancestor check above.
  outcome.merge_commit = QEL_TRY(git.merge_commit(worktree, peer, message));
  return outcome;
}

}  // namespace qel::store
