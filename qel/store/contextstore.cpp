/*
 * Ties agents to git worktrees under one root and keeps copies of peer content that a merge could
 * not settle. A checked agent name becomes both a folder under agents/ and a branch with the
 * prefix "a-", and the git work goes to the BranchStore made in open. Conflict copies are named
 * from the flattened file path plus a digest of the content; recording and searching both build on
 * flat_path, so its result must stay the same for copies already committed.
 */
#include "qel/store/contextstore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/base/utf8.hpp"
#include "qel/store/atomic_write.hpp"
#include "qel/store/endpoint_id.hpp"

namespace qel::store {
namespace {

// Runs before the name becomes part of a path or a branch name; any refusal is reported as
// InvalidInput.
IoStatus check_name(std::string_view name) {
  auto checked = validate_endpoint_id(name);
  if (!checked) return Err{IoError::make(IoKind::InvalidInput, checked.error().to_string())};
  return {};
}

// The conflict directory, created when missing; a link or a file in its place is refused so
// that copies always land inside the worktree.
IoResult<std::filesystem::path> conflict_dir(const std::filesystem::path& worktree) {
  const auto dir = worktree / ".conflicts";
  // EEXIST says only that something has this name. The lstat below decides whether it is a real
  // directory, and since lstat does not follow links, a link to a directory fails too.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err{IoError::from_errno(errno, "create directory " + dir.string())};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return Err{IoError::from_errno(errno, "stat " + dir.string())};
  if (!S_ISDIR(st.st_mode))
    return Err{IoError::make(IoKind::InvalidData, "not a directory: " + dir.string())};
  return dir;
}

}  // namespace

std::string flat_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

std::string conflict_copy_name(std::string_view path, std::string_view peer_content) {
  // The same path and content give the same name, so a conflict seen twice maps to one copy. Four
  // digest bytes make eight hex digits: notes/a.md becomes notes_a.md.<8 digits>.md.
  const Sha256Digest digest = sha256(peer_content);
  return flat_path(path) + "." + to_hex(std::span<const uint8_t>(digest.data(), 4)) + ".md";
}

IoResult<ContextStore> ContextStore::open(std::filesystem::path root) {
  auto branches = QEL_TRY(BranchStore::open(root / ".seed.git"));
  return ContextStore(std::move(branches), std::move(root));
}

IoResult<std::filesystem::path> ContextStore::agent_context_path(std::string_view name) const {
  QEL_TRY(check_name(name));
  const auto worktree = root_ / "agents" / std::string(name);
  QEL_TRY(branches_.ensure_worktree("a-" + std::string(name), worktree));
  return worktree / "live-context.md";
}

IoResult<std::optional<std::string>> ContextStore::commit_agent(std::string_view name,
                                                                std::string_view message) const {
  QEL_TRY(check_name(name));
  // Does not create the worktree, so agent_context_path must have made it earlier.
  return branches_.commit_worktree(root_ / "agents" / std::string(name), {}, message);
}

std::vector<std::filesystem::path> ContextStore::conflict_copies(
    const std::filesystem::path& worktree, std::string_view file) {
  const auto dir = worktree / ".conflicts";
  // The closing dot keeps a search for a.md from matching copies of a.mdx.
  const std::string prefix = flat_path(file) + ".";
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = to_utf8_lossy(it->path().filename().native());
    if (name.rfind(prefix, 0) == 0) out.push_back(dir / name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

IoResult<std::filesystem::path> ContextStore::record_conflict(const std::filesystem::path& worktree,
                                                              std::string_view file,
                                                              std::string_view peer_content) const {
  const auto dir = QEL_TRY(conflict_dir(worktree));
  const std::string name = conflict_copy_name(file, peer_content);
  const auto copy = dir / name;
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0)
    QEL_TRY(write_atomic(copy, to_utf8_lossy(peer_content), 0644));
  // Runs even when the copy was already there, so a copy left uncommitted by an earlier failed
  // call still gets in.
  QEL_TRY(branches_.commit_worktree(worktree, {},
                                    "conflict: " + std::string(file) + " (" + name + ")"));
  return copy;
}

}  // namespace qel::store
