/*
 * Exercises BranchStore against real git repositories in temporary directories, checking results
 * through its own methods and through git run directly. Most queries answer in two layers: the
 * outer result says whether the call worked, the inner optional whether anything was found, so a
 * false value() is a successful "none". The two-store tests commit and bundle on peer_, then
 * import the bundle file on local_.
 */
#include "qel/store/branchstore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "context_fixture.hpp"
#include "qel/store/gitrun.hpp"

namespace qel::store {
namespace {

using testing::ContextPair;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

// A run that yields no output object becomes "<error>", so the comparison fails with a readable
// value instead of dereferencing nothing.
std::string config(const BranchStore& s, const std::string& key) {
  auto out = run_git({"-C", s.repo().string(), "config", "--get", key}, std::nullopt, std::nullopt,
                     kGitTimeout);
  return out ? stdout_text(*out) : "<error>";
}

TEST(BranchStoreOpen, CreatesAConfiguredBareRepositoryOnce) {
  TempDir dir;
  auto store = BranchStore::open(dir / "a" / "repo.git");
  ASSERT_TRUE(store);
  EXPECT_EQ(config(*store, "core.autocrlf"), "false");
  EXPECT_EQ(config(*store, "worktree.useRelativePaths"), "true");
  EXPECT_EQ(config(*store, "core.symlinks"), "false");
  // /dev/null is no directory, so git finds no hook to run there.
  EXPECT_EQ(config(*store, "core.hooksPath"), "/dev/null");
  // A directory that holds HEAD is taken as it is.
  put_file(dir / "fake" / "HEAD", "x");
  EXPECT_TRUE(BranchStore::open(dir / "fake"));
  // With no config file written, open can have neither initialised nor configured the directory;
  // the "x" in HEAD shows that its content is not checked either.
  EXPECT_FALSE(std::filesystem::exists(dir / "fake" / "config"));
}

TEST_F(ContextPair, WorktreeStartsOnASeedCommitAndCommitsReportTheTip) {
  const BranchStore& git = peer_->branches();
  const auto wt = worktree(*peer_, "a-ag");
  EXPECT_FALSE(git.branch_tip("a-ag").value());
  ASSERT_TRUE(git.ensure_worktree("a-ag", wt));
  // Repeating the call must succeed and add nothing: the tip read next still has no parent.
  ASSERT_TRUE(git.ensure_worktree("a-ag", wt));
  auto seed = git.branch_tip("a-ag").value();
  ASSERT_TRUE(seed);
  auto msg = run_git({"-C", git.repo().string(), "log", "-1", "--format=%s%x00%P", *seed},
                     std::nullopt, std::nullopt, kGitTimeout);
  // Subject, NUL, then an empty parent list, so the seed is a root commit. The length is explicit
  // because the NUL would end the literal early: 9 characters, the NUL and git's newline make 11.
  EXPECT_EQ(msg->stdout_bytes, std::string("seed a-ag\0\n", 11));
  EXPECT_TRUE(git.list_files(*seed)->empty());

  // An unchanged worktree gives success without an id, not an empty commit.
  EXPECT_FALSE(git.commit_worktree(wt, {}, "nothing").value());
  // A leading space and non-ASCII bytes would show any trimming or quoting of paths in the
  // listing.
  put_file(wt / " spaced name.md", "x");
  put_file(wt / "d" / "\xc3\xa9t\xc3\xa9.md", "y");
  auto id = git.commit_worktree(wt, {}, "two files").value();
  ASSERT_TRUE(id);
  EXPECT_EQ(git.branch_tip("a-ag").value(), id);
  EXPECT_THAT(git.list_files(*id).value(),
              ::testing::ElementsAre(" spaced name.md", "d/\xc3\xa9t\xc3\xa9.md"));
  EXPECT_EQ(git.show_file(*id, "d/\xc3\xa9t\xc3\xa9.md").value(), "y");
  EXPECT_FALSE(git.show_file(*id, "absent").value());
  EXPECT_TRUE(git.is_ancestor(*seed, *id).value());
  EXPECT_FALSE(git.is_ancestor(*id, *seed).value());
  // A well-formed id that names no object here counts as "not an ancestor", not as an error.
  EXPECT_FALSE(git.is_ancestor(std::string(40, 'e'), *id).value());
  EXPECT_THAT(git.list_branches().value(), ::testing::ElementsAre("a-ag"));
}

TEST_F(ContextPair, HooksNeverRun) {
  const BranchStore& git = peer_->branches();
  const auto marker = dir_ / "hook-ran";
  // Any one of these hooks would create the marker. They must be executable, since git skips hooks
  // that are not.
  for (const char* hook : {"pre-commit", "post-commit", "post-checkout"}) {
    const auto path = git.repo() / "hooks" / hook;
    put_file(path, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    ::chmod(path.c_str(), 0755);
  }
  commit(*peer_, "a-ag", {{"f.md", "x"}});
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ContextPair, BundlesHoldOnlyWhatThePeerLacks) {
  const BranchStore& git = peer_->branches();
  const std::string first = commit(*peer_, "a-one", {{"f.md", "1"}});
  const std::string second = commit(*peer_, "a-one", {{"f.md", "2"}});
  const auto bundle = dir_ / "x.bundle";

  // Each pair is a branch and the tip the other side already has. One branch does not exist and
  // the other is up to date, so the call succeeds with an empty list and writes no file.
  auto none = git.create_bundle(bundle, {{"a-missing", std::nullopt}, {"a-one", second}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(bundle));

  // Values with a leading dash must be refused, since git could read them as options.
  EXPECT_FALSE(git.create_bundle(bundle, {{"a-one", std::string("--output=/tmp/x")}}));
  EXPECT_FALSE(git.create_bundle(bundle, {{"-a", std::nullopt}}));

  // A tip the repository lacks: the whole history goes in, so a fresh store can import it.
  auto whole = git.create_bundle(bundle, {{"a-one", std::string(40, 'f')}});
  ASSERT_EQ(whole.value(), std::vector<std::string>{"a-one"});
  auto imported = local_->branches().import_bundle(bundle).value();
  EXPECT_EQ(imported.at("a-one"), second);
  // Importing reports the tip but creates no local branch of that name.
  EXPECT_FALSE(local_->branches().branch_tip("a-one").value());

  // An older bundle moves the peer ref back.
  std::filesystem::remove(bundle);
  ASSERT_TRUE(run_git({"-C", git.repo().string(), "bundle", "create", bundle.string(), first,
                       "refs/heads/a-one:refs/heads/a-one"},
                      std::nullopt, std::nullopt, kGitTimeout));
  std::filesystem::remove(bundle);
  ASSERT_TRUE(git.create_branch("a-old", first));
  ASSERT_TRUE(git.create_bundle(bundle, {{"a-old", std::nullopt}}));
  auto old = local_->branches().import_bundle(bundle).value();
  // Only the branches in this bundle are reported, not a-one from the earlier import.
  EXPECT_EQ(old.size(), 1u);
  EXPECT_EQ(old.at("a-old"), first);
}

TEST_F(ContextPair, MergeCommitHasLocalThenPeerAsParents) {
  const std::string base = commit(*peer_, "a-m", {{"f.md", "1"}});
  ASSERT_TRUE(carry(*peer_, *local_, "a-m"));
  const std::string theirs = commit(*peer_, "a-m", {{"g.md", "p"}});
  const std::string ours = commit(*local_, "a-m", {{"h.md", "l"}});
  const auto bundle = dir_ / "m.bundle";
  // Naming base as the known tip leaves out history local_ already holds; both sides have since
  // committed on top of it, so the branches diverge.
  ASSERT_TRUE(peer_->branches().create_bundle(bundle, {{"a-m", base}}));
  ASSERT_EQ(local_->branches().import_bundle(bundle).value().at("a-m"), theirs);
  const auto wt = worktree(*local_, "a-m");
  auto id = local_->branches().merge_commit(wt, theirs, "m");
  ASSERT_TRUE(id);
  auto parents =
      run_git({"-C", local_->branches().repo().string(), "log", "-1", "--format=%P", *id},
              std::nullopt, std::nullopt, kGitTimeout);
  // Parent order matters: git treats the first parent as the line merged into, here the local one.
  EXPECT_EQ(stdout_text(*parents), ours + " " + theirs);
  EXPECT_EQ(local_->branches().branch_tip("a-m").value(), *id);
}

}  // namespace
}  // namespace qel::store
