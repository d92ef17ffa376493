// Peers choose the paths inside a synced branch. Whatever a bundle holds, nothing may land
// outside the worktree: not through ".." components, not through ".git", not through links.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qel/store/tests/context_fixture.hpp"
#include "qel/base/hex.hpp"
#include "qel/store/gitrun.hpp"
#include "qel/store/worktree_file.hpp"

namespace qel::store {
namespace {

using testing::ContextPair;
using testing::file_text;
using testing::put_file;

// One line of a tree object; id is the hex name of a blob or of another tree.
struct Entry {
  std::string mode;  // "100644", "120000" (link) or "40000" (tree)
  std::string name;  // any bytes git's own tools would refuse
  std::string id;
};

std::string git_out(const BranchStore& s, std::vector<std::string> args,
                    std::optional<std::string_view> input = std::nullopt) {
  // The -C option has to come before the subcommand, so it goes in at the front of the caller's
  // arguments.
  args.insert(args.begin(), {"-C", s.repo().string()});
  auto out = run_git(args, std::nullopt, input, kGitTimeout);
  EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().message);
  return out ? stdout_text(*out) : "";
}

std::string blob(const BranchStore& s, const std::string& text) {
  return git_out(s, {"hash-object", "-w", "--stdin"}, text);
}

// Writes a tree object exactly as given, bypassing git's checks on entry names.
std::string raw_tree(const BranchStore& s, std::vector<Entry> entries) {
  std::string bytes;
  for (const auto& e : entries) {
    // Git's tree format is mode, space, name, a zero byte, then the id in binary, so a 40-digit
    // hex id becomes 20 bytes. The zero byte is built as a one-character string because appending
    // the literal "\0" would add nothing.
    const auto id = from_hex(e.id).value();
    bytes += e.mode + " " + e.name + std::string(1, '\0') + std::string(id.begin(), id.end());
  }
  return git_out(s, {"hash-object", "-t", "tree", "-w", "--literally", "--stdin"}, bytes);
}

std::string commit_tree(const BranchStore& s, const std::string& tree,
                        const std::optional<std::string>& parent) {
  std::vector<std::string> args{"commit-tree", tree, "-m", "crafted"};
  // Without a parent the result is a root commit, sharing no history with any other branch.
  if (parent) args.insert(args.end(), {"-p", *parent});
  return git_out(s, args);
}

// A tree holding "../../.seed.git/hooks/post-commit", ".git/hooks/post-checkout", a link
// "escape" pointing outside, and one ordinary file.
std::string hostile_tree(const BranchStore& s) {
  // Trees are built from the leaves up, since each one needs the ids of its children. The two
  // nested ".." trees spell the path ../../.seed.git/hooks, and the hook body leaves a marker file
  // if it is ever run.
  const std::string hook = blob(s, "#!/bin/sh\ntouch /tmp/qel-owned\n");
  const std::string hooks = raw_tree(s, {{"100755", "post-commit", hook}});
  const std::string seed = raw_tree(s, {{"40000", "hooks", hooks}});
  const std::string up1 = raw_tree(s, {{"40000", ".seed.git", seed}});
  const std::string up2 = raw_tree(s, {{"40000", "..", up1}});
  const std::string dotgit_hooks = raw_tree(s, {{"100755", "post-checkout", hook}});
  const std::string dotgit = raw_tree(s, {{"40000", "hooks", dotgit_hooks}});
  return raw_tree(s, {{"40000", "..", up2},
                      {"40000", ".git", dotgit},
                      {"120000", "escape", blob(s, "../../..")},
                      {"100644", "ok.md", blob(s, "fine")}});
}

// A branch's worktree sits in root/agents/<branch>, so "../.." from there is root itself, the
// first place checked. The second catches a file that climbed a single level, and the last shows
// that the hook was executed.
bool planted_anywhere(const std::filesystem::path& root) {
  return std::filesystem::exists(root / ".seed.git" / "hooks" / "post-commit") ||
         std::filesystem::exists(root / "agents" / "post-commit") ||
         std::filesystem::exists("/tmp/qel-owned");
}

class PathSafety : public ContextPair {};

TEST_F(PathSafety, HostileBundleIntoAMissingBranchPlantsNothing) {
  const BranchStore& p = peer_->branches();
  const std::string tip = commit_tree(p, hostile_tree(p), std::nullopt);
  ASSERT_TRUE(p.create_branch("a-evil", tip));
  auto outcome = carry(*peer_, *local_, "a-evil");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->created);
  // Taken and kept split the incoming paths: the two harmless names are brought in, while the two
  // that would leave the worktree or enter .git are only reported.
  EXPECT_EQ(outcome->taken, (std::vector<std::string>{"escape", "ok.md"}));
  EXPECT_EQ(outcome->kept, (std::vector<std::string>{"../../.seed.git/hooks/post-commit",
                                                     ".git/hooks/post-checkout"}));
  const auto wt = worktree(*local_, "a-evil");
  EXPECT_EQ(file_text(wt / "ok.md"), "fine");
  // symlink_status does not follow links, so this proves that the link entry was written as a
  // plain file rather than as a link to somewhere outside.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(wt / "escape")));
  EXPECT_FALSE(planted_anywhere(local_->root()));
}

TEST_F(PathSafety, HostileCommitOnTopOfASharedBranchIsNoFastForward) {
  const BranchStore& p = peer_->branches();
  const std::string base = commit(*peer_, "a-evil", {{"ok.md", "fine"}});
  ASSERT_TRUE(carry(*peer_, *local_, "a-evil"));
  // The crafted commit has the shared commit as its parent, so by history alone the local branch
  // could simply move forward to it. That would adopt the hostile tree whole, so a merge commit
  // with a filtered tree is expected instead.
  const std::string tip = commit_tree(p, hostile_tree(p), base);
  // Moves the peer's branch by writing the ref directly, which checks nothing out on the peer's
  // side.
  ASSERT_TRUE(run_git({"-C", p.repo().string(), "update-ref", "refs/heads/a-evil", tip},
                      std::nullopt, std::nullopt, kGitTimeout));
  auto outcome = carry(*peer_, *local_, "a-evil");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->merge_commit);
  EXPECT_EQ(outcome->kept.size(), 2u);
  EXPECT_FALSE(planted_anywhere(local_->root()));
  // Lists the committed tree, not the disk: a bad path left in the commit would travel on to the
  // next peer.
  const auto files = local_->branches().list_files(*outcome->merge_commit).value();
  EXPECT_EQ(files, (std::vector<std::string>{"escape", "ok.md"}));
}

TEST_F(PathSafety, WritesNeverFollowALinkInTheWorktree) {
  const auto wt = worktree(*local_, "a-w");
  ASSERT_TRUE(local_->branches().ensure_worktree("a-w", wt));
  const auto outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  // Covers a link in the middle of a path; file.md below is a link as the last component. Its
  // target does not exist, so a write that followed it would create the file, and the emptiness
  // check on outside would notice.
  std::filesystem::create_directory_symlink(outside, wt / "notes");
  std::filesystem::create_symlink(outside / "target.md", wt / "file.md");
  EXPECT_FALSE(write_worktree_file(wt, "notes/x.md", "x"));
  EXPECT_FALSE(write_worktree_file(wt, "file.md", "x"));
  EXPECT_FALSE(read_worktree_file(wt, "file.md"));
  // From the worktree agents/a-w this path would land at agents/x.md, the place checked at the
  // end.
  EXPECT_FALSE(write_worktree_file(wt, "../x.md", "x"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "local" / "agents" / "x.md"));
}

}  // namespace
}  // namespace qel::store
