/*
 * Keeps branches in a bare git repository by running git commands and reading their output. Names
 * and revisions are checked first; then git runs either through plain, where a non-zero exit is an
 * answer such as "no such branch", or through run_git_checked, where it is an error. Repository
 * commands carry the "-C <repo>" of in_repo, worktree commands run in the worktree's directory.
 * Commits travel between stores as bundles: create_bundle packs what a peer lacks, and
 * import_bundle fetches heads into refs/qel-sync, so local branches move only when fast_forward or
 * merge_commit is called on a worktree.
 */
#include "qel/store/branchstore.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "qel/base/text_trim.hpp"
#include "qel/base/utf8.hpp"
#include "qel/platform/file_lock.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/bundle_heads.hpp"
#include "qel/store/git_names.hpp"
#include "qel/store/gitrun.hpp"

namespace qel::store {
namespace {

// Fetched heads land under this prefix, outside refs/heads/, so an import neither moves a local
// branch nor shows up in list_branches or branch_tips.
const std::string kSyncRefs = "refs/qel-sync";

std::string path_text(const std::filesystem::path& p) {
  return to_utf8_lossy(p.native());
}

// Hands back git's exit status for the caller to read through success(); an error here means that
// git could not be run to its end, not that it said no.
IoResult<GitOutput> plain(const std::vector<std::string>& args,
                          const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  return run_git(args, cwd, std::nullopt, kGitTimeout);
}

IoStatus check_branch(std::string_view branch) {
  if (is_valid_branch_name(branch)) return {};
  return Err{IoError::make(IoKind::InvalidInput, "invalid branch name: " + std::string(branch))};
}

// Revisions never reach git as options.
IoStatus check_revision(std::string_view rev) {
  // A leading dash would be taken for an option, and a NUL would cut the argument short.
  // Expressions such as "main~2" still pass; whether they name anything is left to git.
  if (!rev.empty() && rev.front() != '-' && rev.find('\0') == std::string_view::npos &&
      rev.find('\n') == std::string_view::npos)
    return {};
  return Err{IoError::make(IoKind::InvalidInput, "invalid revision: " + std::string(rev))};
}

// In a linked worktree .git is a file, in an ordinary clone a directory, so only its presence
// counts. A lookup that fails is taken as no checkout.
bool has_checkout(const std::filesystem::path& worktree) {
  std::error_code ec;
  return std::filesystem::symlink_status(worktree / ".git", ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// What `rest` holds before its first `separator` (all of it when there is none); that and the
// separator are taken off `rest`.
std::string_view take_piece(std::string_view& rest, char separator) {
  // Without a separator, end is npos, which substr reads as "up to the end". Both views point into
  // the caller's buffer, which must outlive them.
  const size_t end = rest.find(separator);
  const std::string_view piece = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return piece;
}

// Empty pieces are dropped, so "a\0b\0" gives "a" and "b".
std::vector<std::string> split_nul(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const std::string_view piece = take_piece(bytes, '\0');
    if (!piece.empty()) out.push_back(to_utf8_lossy(piece));
  }
  return out;
}

IoError malformed(std::string_view what) {
  return IoError::make(IoKind::InvalidData, "unexpected git output: " + std::string(what));
}

}  // namespace

// "-C" makes git change into the repository before it does anything else, so the caller's current
// directory does not decide which repository is used.
std::vector<std::string> BranchStore::in_repo(std::initializer_list<std::string> args) const {
  std::vector<std::string> out{"-C", path_text(repo_)};
  out.insert(out.end(), args);
  return out;
}

namespace {

// HEAD is the sign of a finished store: open renames the scratch directory into place only after
// init and configuration, so HEAD never shows up at the final path before them.
bool holds_head(const std::filesystem::path& repo) {
  std::error_code ec;
  return std::filesystem::symlink_status(repo / "HEAD", ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace

// The first look needs no lock, since a store appears under its final name complete or not at all.
// Only when it is absent does the opener take the lock, build the repository in a scratch
// directory and rename it.
IoResult<BranchStore> BranchStore::open(std::filesystem::path repo) {
  if (holds_head(repo)) return BranchStore(std::move(repo));
  // Two openers of a new store (the pump and a sync host of one daemon) would each run `git
  // init` on the same directory, and the loser fails on git's own config lock. One makes it,
  // under a lock beside it, in a scratch directory that is renamed into place once configured,
  // so no opener ever takes a half-made repository.
  const auto parent = repo.parent_path();
  // The lock file and the scratch directory both lie in the parent, so it has to exist before
  // either is made.
  QEL_TRY(platform::create_private_dirs(parent));
  auto lock_path = repo;
  lock_path += ".init.lock";
  auto lock = QEL_TRY(platform::FileLock::acquire(lock_path));
  // Another opener may have finished the store while this one waited for the lock; without this
  // second look the rename below would hit a directory that is no longer empty and fail.
  if (holds_head(repo)) return BranchStore(std::move(repo));
  // mkdtemp needs the six trailing X and overwrites them in this very string, so the path is built
  // from it only afterwards. Sharing the parent with the store keeps both on one file system, as
  // rename requires.
  std::string scratch_name = (parent / (repo.filename().string() + ".init-XXXXXX")).string();
  if (::mkdtemp(scratch_name.data()) == nullptr)
    return Err{IoError::from_errno(errno, "create " + scratch_name)};
  const std::filesystem::path scratch(scratch_name);
  // The steps sit in a lambda so that a failure at any of them, rename included, ends up at the
  // one cleanup below.
  auto made = [&]() -> IoStatus {
    BranchStore store(scratch);
    QEL_TRY(run_git_checked({"init", "--bare", "--", path_text(scratch)}, std::nullopt));
    // Line endings stay as committed: no CRLF conversion on the way in or out of a worktree.
    QEL_TRY(run_git_checked(store.in_repo({"config", "core.autocrlf", "false"}), std::nullopt));
    // Symbolic links in a tree are checked out as small plain files holding the link's target
    // text, so a checkout creates no links.
    QEL_TRY(run_git_checked(store.in_repo({"config", "core.symlinks", "false"}), std::nullopt));
    // Git looks for hooks below this path, and /dev/null can hold none, so commits and checkouts
    // run no hook scripts.
    QEL_TRY(
        run_git_checked(store.in_repo({"config", "core.hooksPath", "/dev/null"}), std::nullopt));
    (void)plain(store.in_repo({"config", "worktree.useRelativePaths", "true"}));
    // An empty directory left where the store goes is replaced as a whole.
    if (::rename(scratch.c_str(), repo.c_str()) != 0)
      return Err{IoError::from_errno(errno, "rename " + scratch_name + " to " + repo.string())};
    return {};
  }();
  // The scratch name is new for each attempt, so a leftover would never be reused and is removed
  // here. A failure of the removal is ignored in favour of the first error.
  if (!made) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return Err{std::move(made).error()};
  }
  return BranchStore(std::move(repo));
}

// show-ref --verify wants the full ref name, so a tag or remote ref with the same short name does
// not count.
IoResult<bool> BranchStore::branch_exists(std::string_view branch) const {
  QEL_TRY(check_branch(branch));
  auto out = QEL_TRY(
      plain(in_repo({"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(branch)})));
  return out.success();
}

IoResult<bool> BranchStore::commit_exists(std::string_view revision) const {
  QEL_TRY(check_revision(revision));
  // The ^{commit} suffix makes git follow a tag to its commit; an id that belongs to a file or a
  // tree gives false.
  auto out = QEL_TRY(
      plain(in_repo({"cat-file", "-e", "--end-of-options", std::string(revision) + "^{commit}"})));
  return out.success();
}

IoResult<std::optional<std::string>> BranchStore::branch_tip(std::string_view branch) const {
  QEL_TRY(check_branch(branch));
  auto out = QEL_TRY(plain(in_repo({"rev-parse", "--verify", "--quiet", "--end-of-options",
                                    "refs/heads/" + std::string(branch)})));
  // An absent branch is an empty optional, not an error; errors are kept for a bad name or a git
  // that could not be run.
  if (!out.success()) return std::optional<std::string>();
  return std::optional<std::string>(stdout_text(out));
}

// A commit counts as its own ancestor, so equal revisions give true. Any non-zero exit, also the
// one for a revision git does not know, gives false.
IoResult<bool> BranchStore::is_ancestor(std::string_view a, std::string_view b) const {
  QEL_TRY(check_revision(a));
  QEL_TRY(check_revision(b));
  auto out = QEL_TRY(
      plain(in_repo({"merge-base", "--is-ancestor", "--", std::string(a), std::string(b)})));
  return out.success();
}

IoResult<std::vector<std::string>> BranchStore::list_branches() const {
  auto out = QEL_TRY(run_git_checked(
      in_repo({"for-each-ref", "--format=%(refname)%00", "refs/heads/"}), std::nullopt));
  std::vector<std::string> names;
  // Git ends each entry with a newline after the NUL of the format, so the pieces are
  // "refs/heads/a", "\nrefs/heads/b" and a last "\n". Stripping leading line breaks restores the
  // names and leaves the last piece empty, which the prefix test drops.
  for (std::string& ref : split_nul(out.stdout_bytes)) {
    while (!ref.empty() && (ref.front() == '\n' || ref.front() == '\r')) ref.erase(0, 1);
    // "refs/heads/" is 11 characters, so "refs/heads/team/x" gives "team/x".
    if (ref.rfind("refs/heads/", 0) == 0) names.push_back(ref.substr(11));
  }
  return names;
}

IoResult<std::map<std::string, std::string>> BranchStore::branch_tips() const {
  auto out = QEL_TRY(run_git_checked(
      in_repo({"for-each-ref", "--format=%(objectname) %(refname)%00", "refs/heads/"}),
      std::nullopt));
  std::map<std::string, std::string> tips;
  for (std::string& entry : split_nul(out.stdout_bytes)) {
    while (!entry.empty() && (entry.front() == '\n' || entry.front() == '\r')) entry.erase(0, 1);
    const size_t space = entry.find(' ');
    // The piece after the last entry is empty once its newline is stripped; having no space, it
    // ends here.
    if (space == std::string::npos) continue;
    const std::string_view ref = std::string_view(entry).substr(space + 1);
    if (ref.rfind("refs/heads/", 0) == 0)
      tips.insert_or_assign(std::string(ref.substr(11)), entry.substr(0, space));
  }
  return tips;
}

IoResult<std::vector<std::string>> BranchStore::list_files(std::string_view revision) const {
  QEL_TRY(check_revision(revision));
  // With -z the paths come unquoted, which split_nul relies on; -r descends into directories and
  // lists the files in them instead of the directories.
  auto out = QEL_TRY(run_git_checked(
      in_repo({"ls-tree", "-r", "-z", "--name-only", "--full-tree", std::string(revision)}),
      std::nullopt));
  return split_nul(out.stdout_bytes);
}

// Two git runs serve however many files there are: ls-tree names the entries, then one cat-file
// --batch returns the contents of all blobs. Entries that are not blobs, such as submodule
// commits, stay in the result without content.
IoResult<std::vector<TreeFile>> BranchStore::read_files(std::string_view revision) const {
  QEL_TRY(check_revision(revision));
  auto tree = QEL_TRY(run_git_checked(
      in_repo({"ls-tree", "-r", "-z", "--full-tree", std::string(revision)}), std::nullopt));
  // "<mode> <type> <id>\t<path>" per entry.
  std::vector<TreeFile> files;
  // The n-th position here belongs to the n-th id in request. cat-file answers in the order asked,
  // so this is what ties each reply to its file.
  std::vector<size_t> blob_index;
  std::string request;
  std::string_view rest = tree.stdout_bytes;
  while (!rest.empty()) {
    const std::string_view entry = take_piece(rest, '\0');
    const size_t tab = entry.find('\t');
    const size_t sp1 = entry.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : entry.find(' ', sp1 + 1);
    // Both spaces must come before the tab; a space found after it belongs to the path, and the
    // entry is then short of a field.
    if (tab == std::string_view::npos || sp2 == std::string_view::npos || sp2 > tab)
      return Err{malformed("ls-tree entry")};
    files.push_back(TreeFile{to_utf8_lossy(entry.substr(tab + 1)), std::nullopt});
    if (entry.substr(sp1 + 1, sp2 - sp1 - 1) == "blob") {
      blob_index.push_back(files.size() - 1);
      request.append(entry.substr(sp2 + 1, tab - sp2 - 1));
      request.push_back('\n');
    }
  }
  // With nothing to ask for, the second git run is skipped.
  if (blob_index.empty()) return files;
  auto blobs = QEL_TRY(
      run_git_checked(in_repo({"cat-file", "--batch"}), std::nullopt, std::string_view(request)));
  // "<id> <type> <size>\n<bytes>\n" per object, or "<id> missing\n".
  std::string_view out = blobs.stdout_bytes;
  for (size_t index : blob_index) {
    const size_t nl = out.find('\n');
    if (nl == std::string_view::npos) return Err{malformed("cat-file header")};
    std::string_view header = out.substr(0, nl);
    out.remove_prefix(nl + 1);
    const size_t last_space = header.rfind(' ');
    // An object the repository lacks has no body after its header, so nothing more is skipped and
    // the file's content stays unset.
    if (header.size() >= 8 && header.substr(header.size() - 8) == " missing") continue;
    if (last_space == std::string_view::npos) return Err{malformed("cat-file header")};
    size_t size = 0;
    for (char c : header.substr(last_space + 1)) {
      if (c < '0' || c > '9') return Err{malformed("cat-file size")};
      size = size * 10 + static_cast<size_t>(c - '0');
    }
    // The extra byte is the newline git puts after each body. For a size of 5 and "hello\n", 5
    // bytes become the content and 6 are taken off, which leaves out at the next header.
    if (out.size() < size + 1) return Err{malformed("cat-file body")};
    files[index].content = std::string(out.substr(0, size));
    out.remove_prefix(size + 1);
  }
  return files;
}

IoResult<std::optional<std::string>> BranchStore::show_file(std::string_view revision,
                                                            std::string_view path) const {
  QEL_TRY(check_revision(revision));
  auto out = QEL_TRY(plain(in_repo({"show", std::string(revision) + ":" + std::string(path)})));
  // A path absent from that revision and a revision git cannot find both give an empty optional.
  if (!out.success()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out.stdout_bytes));
}

IoStatus BranchStore::create_branch(std::string_view branch, std::string_view start) const {
  QEL_TRY(check_branch(branch));
  QEL_TRY(check_revision(start));
  QEL_TRY(run_git_checked(in_repo({"branch", "--", std::string(branch), std::string(start)}),
                          std::nullopt));
  return {};
}

// A new branch starts from a seed commit without parents whose tree is empty: mktree with empty
// input writes that tree, commit-tree wraps it. An existing branch is left as it is.
IoStatus BranchStore::ensure_branch(std::string_view branch) const {
  if (QEL_TRY(branch_exists(branch))) return {};
  auto tree = QEL_TRY(run_git_checked(in_repo({"mktree"}), std::nullopt, std::string_view("")));
  auto commit = QEL_TRY(run_git_checked(
      in_repo({"commit-tree", stdout_text(tree), "-m", "seed " + std::string(branch)}),
      std::nullopt));
  return create_branch(branch, stdout_text(commit));
}

IoStatus BranchStore::ensure_worktree(std::string_view branch,
                                      const std::filesystem::path& worktree) const {
  QEL_TRY(check_branch(branch));
  if (has_checkout(worktree)) return {};
  // Must be asked before ensure_branch, after which the branch exists in either case and the
  // cleanup could not tell its own branch from an older one.
  const bool existed = QEL_TRY(branch_exists(branch));
  QEL_TRY(ensure_branch(branch));
  auto added = add_worktree(branch, worktree);
  // A branch made here for a worktree that could not be made is taken back.
  if (!added && !existed) {
    // The caller gets the worktree's error; the result of taking the branch back is dropped.
    if (auto tip = branch_tip(branch); tip && *tip) (void)delete_branch(branch, **tip);
  }
  return added;
}

// Git compares the branch with tip and deletes it only if they match, so a branch that has moved
// on since tip was read is kept and the call fails.
IoStatus BranchStore::delete_branch(std::string_view branch, std::string_view tip) const {
  QEL_TRY(check_branch(branch));
  QEL_TRY(check_revision(tip));
  QEL_TRY(run_git_checked(
      in_repo({"update-ref", "-d", "--", "refs/heads/" + std::string(branch), std::string(tip)}),
      std::nullopt));
  // Whatever a failed "worktree add" left of its bookkeeping goes too.
  (void)plain(in_repo({"worktree", "prune"}));
  return {};
}

// The branch must exist already; ensure_worktree is the call that makes it. An existing checkout
// is accepted without asking which branch it is on.
IoStatus BranchStore::add_worktree(std::string_view branch,
                                   const std::filesystem::path& worktree) const {
  QEL_TRY(check_branch(branch));
  if (has_checkout(worktree)) return {};
  if (worktree.has_parent_path()) QEL_TRY(platform::create_private_dirs(worktree.parent_path()));
  QEL_TRY(run_git_checked(
      in_repo({"worktree", "add", "--", path_text(worktree), std::string(branch)}), std::nullopt));
  return {};
}

// Stages the given paths, or everything below the worktree when none are given, and returns the
// new commit's id. An empty optional means there was nothing to commit.
IoResult<std::optional<std::string>> BranchStore::commit_worktree(
    const std::filesystem::path& worktree, const std::vector<std::string>& paths,
    std::string_view message) const {
  std::vector<std::string> add{"add", "--"};
  if (paths.empty())
    add.push_back(".");
  else
    add.insert(add.end(), paths.begin(), paths.end());
  QEL_TRY(run_git_checked(add, worktree));
  // diff --quiet exits with 0 when the index equals HEAD. Asking first matters because git commit
  // fails when nothing is staged.
  auto staged = QEL_TRY(plain({"diff", "--cached", "--quiet"}, worktree));
  if (staged.success()) return std::optional<std::string>();
  QEL_TRY(run_git_checked({"commit", "-m", std::string(message)}, worktree));
  auto head = QEL_TRY(run_git_checked({"rev-parse", "HEAD"}, worktree));
  return std::optional<std::string>(stdout_text(head));
}

// Moves the worktree's branch and files to revision only if the current HEAD is its ancestor;
// diverged histories give an error and need merge_commit.
IoStatus BranchStore::fast_forward(const std::filesystem::path& worktree,
                                   std::string_view revision) const {
  QEL_TRY(check_revision(revision));
  QEL_TRY(run_git_checked({"merge", "--ff-only", std::string(revision)}, worktree));
  return {};
}

// Records the worktree's present files as the outcome of the merge. Git merges no content here, so
// the caller must have put the merged files in place first; peer only becomes the second parent.
IoResult<std::string> BranchStore::merge_commit(const std::filesystem::path& worktree,
                                                std::string_view peer,
                                                std::string_view message) const {
  QEL_TRY(check_revision(peer));
  QEL_TRY(run_git_checked({"add", "-A", "--", "."}, worktree));
  const std::string tree = stdout_text(QEL_TRY(run_git_checked({"write-tree"}, worktree)));
  const std::string head = stdout_text(QEL_TRY(run_git_checked({"rev-parse", "HEAD"}, worktree)));
  const std::string commit = stdout_text(QEL_TRY(run_git_checked(
      {"commit-tree", tree, "-p", head, "-p", std::string(peer), "-m", std::string(message)},
      worktree)));
  // Passing the old head makes git refuse the update if HEAD has moved since it was read, so a
  // commit made in between is not dropped from the branch.
  QEL_TRY(run_git_checked({"update-ref", "HEAD", commit, head}, worktree));
  return commit;
}

// Returns the names that went into the bundle. Wanted branches that do not exist here, or whose
// peer tip equals ours, are left out, and if none remain no bundle file is written.
IoResult<std::vector<std::string>> BranchStore::create_bundle(
    const std::filesystem::path& bundle, const std::vector<WantedBranch>& wanted) const {
  for (const auto& w : wanted) {
    QEL_TRY(check_branch(w.name));
    if (w.peer_tip && !is_full_object_id(*w.peer_tip))
      return Err{IoError::make(IoKind::InvalidInput, "invalid peer tip: " + *w.peer_tip)};
  }
  std::vector<std::string> included;
  std::vector<std::string> revisions;
  // One listing, however many branches are wanted.
  const std::map<std::string, std::string> tips = QEL_TRY(branch_tips());
  for (const auto& w : wanted) {
    const auto tip = tips.find(w.name);
    if (tip == tips.end()) continue;
    if (w.peer_tip && *w.peer_tip == tip->second) continue;
    // "^<id>" leaves out history the peer already has: with the peer at A and our main at C, the
    // arguments are "^A main". Git would reject an id it does not know, so for an unknown tip the
    // branch is packed with its full history.
    if (w.peer_tip && QEL_TRY(commit_exists(*w.peer_tip))) revisions.push_back("^" + *w.peer_tip);
    revisions.push_back(w.name);
    included.push_back(w.name);
  }
  if (included.empty()) return included;
  std::vector<std::string> args = in_repo({"bundle", "create", path_text(bundle)});
  args.insert(args.end(), revisions.begin(), revisions.end());
  QEL_TRY(run_git_checked(args, std::nullopt));
  return included;
}

IoResult<std::map<std::string, std::string>> BranchStore::import_bundle(
    const std::filesystem::path& bundle) const {
  return import_heads(bundle, nullptr);
}

IoResult<std::map<std::string, std::string>> BranchStore::import_bundle(
    const std::filesystem::path& bundle, const std::set<std::string>& only) const {
  return import_heads(bundle, &only);
}

IoResult<std::vector<BundleHead>> BranchStore::bundle_heads(
    const std::filesystem::path& bundle) const {
  // Read here rather than by `git bundle list-heads`: one git command fewer on every pull.
  auto heads = read_bundle_heads(bundle);
  if (heads) return heads;
  // A file the header reader does not take is git's to judge, and git's refusal ("does not look
  // like a v2 or v3 bundle file", exit status and all) is what the caller sees.
  std::string path = path_text(bundle);
  // A path starting with a dash would be read as an option; "-x" becomes "./-x".
  if (path.starts_with('-')) path.insert(0, "./");
  const GitOutput listed =
      QEL_TRY(run_git_checked(in_repo({"bundle", "list-heads", path}), std::nullopt));
  // "<id> <refname>" per line; a line without a space names nothing.
  std::vector<BundleHead> listed_heads;
  std::string_view rest = listed.stdout_bytes;
  while (!rest.empty()) {
    const std::string_view line = take_piece(rest, '\n');
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    listed_heads.push_back(
        {std::string(line.substr(0, space)), std::string(line.substr(space + 1))});
  }
  return listed_heads;
}

// Picks the usable branch heads from the bundle, fetches exactly those, and returns name to id. A
// null only means no filter; an empty set lets nothing through.
IoResult<std::map<std::string, std::string>> BranchStore::import_heads(
    const std::filesystem::path& bundle, const std::set<std::string>* only) const {
  const std::vector<BundleHead> heads = QEL_TRY(bundle_heads(bundle));
  // Each id is what the fetch below stores.
  std::map<std::string, std::string> heads_by_name;
  std::set<std::string> ambiguous;  // listed twice with two ids: which one a fetch takes is unsure
  for (const BundleHead& head : heads) {
    // Only ASCII white space is git's framing: a name ending in another space character (a
    // no-break space) is that name, and the fetch below must ask for it exactly.
    std::string ref(trim_ascii_whitespace(to_utf8_lossy(head.refname)));
    if (ref.rfind("refs/heads/", 0) != 0) continue;
    std::string name = ref.substr(11);
    if (only && only->count(name) == 0) continue;
    // One unusable head is skipped and does not fail the import of the others.
    if (!is_valid_branch_name(name) || !is_full_object_id(head.id)) continue;
    auto [at, inserted] = heads_by_name.emplace(name, head.id);
    if (!inserted && at->second != head.id) ambiguous.insert(name);
  }
  // Erased only after the loop: if a name were removed at its second listing, a third would insert
  // it again as if it were unique.
  for (const std::string& name : ambiguous) heads_by_name.erase(name);
  if (heads_by_name.size() > kMaxBundleHeads)
    return Err{IoError::make(IoKind::InvalidData,
                             "bundle brings " + std::to_string(heads_by_name.size()) +
                                 " branches, more than " + std::to_string(kMaxBundleHeads))};
  // A fetch without refspecs would fall back to git's default of fetching HEAD, so an empty
  // selection returns before it.
  if (heads_by_name.empty()) return heads_by_name;
  // --force lets a sync ref be overwritten by a head that does not descend from the one fetched
  // earlier, as after a peer rewrote its branch.
  std::vector<std::string> fetch = in_repo({"fetch", "--force", "--", path_text(bundle)});
  // For main the refspec is "refs/heads/main:refs/qel-sync/main".
  for (const auto& [name, id] : heads_by_name)
    fetch.push_back("refs/heads/" + name + ":" + kSyncRefs + "/" + name);
  QEL_TRY(run_git_checked(fetch, std::nullopt));
  return heads_by_name;
}

}  // namespace qel::store
