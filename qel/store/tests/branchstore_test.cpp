/*
 * Runs BranchStore against real git repositories in scratch directories and checks the results
 * with direct git commands. Commits are made in worktrees, each tied to a branch of a bare
 * repository, and travel between stores as bundle files. An import records the fetched tips under
 * `refs/qel-sync/` and leaves the local branches alone, so a merge or fast-forward is a separate
 * step. Many calls return an optional inside a result: an empty optional means "not there" or
 * "nothing to do", while a failed result means git or the input check refused.
 */
#include "qel/store/branchstore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "qel/base/text_trim.hpp"
#include "qel/store/gitrun.hpp"
#include "qel/store/tests/context_fixture.hpp"
#include "qel/store/tests/one_store_fixture.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;
using testing::ContextPair;
using testing::file_text;
using testing::OneContextStore;
using testing::put_file;

// Gives "<error>" when git could not be run at all. A key that is not set makes git exit with a
// failure status and print nothing, which yields an empty text instead.
std::string config(const BranchStore& s, const std::string& key) {
  auto out = run_git({"-C", s.repo().string(), "config", "--get", key}, std::nullopt, std::nullopt,
                     kGitTimeout);
  return out ? stdout_text(*out) : "<error>";
}

TEST(BranchStoreOpen, CreatesAConfiguredBareRepositoryOnce) {
  ScratchDir dir;
  auto store = BranchStore::open(dir / "a" / "repo.git");
  ASSERT_TRUE(store);
  EXPECT_EQ(config(*store, "core.autocrlf"), "false");
  EXPECT_EQ(config(*store, "worktree.useRelativePaths"), "true");
  EXPECT_EQ(config(*store, "core.symlinks"), "false");
  EXPECT_EQ(config(*store, "core.hooksPath"), "/dev/null");
  // A directory that holds HEAD is taken as it is.
  put_file(dir / "fake" / "HEAD", "x");
  EXPECT_TRUE(BranchStore::open(dir / "fake"));
  // No config file appears, so opening did not initialise or configure the existing directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "fake" / "config"));
}

TEST(BranchStoreOpen, OpenersRacingOnANewStoreAllGetOneWholeRepository) {
  for (int round = 0; round < 5; ++round) {
    ScratchDir dir;
    const auto repo = dir / "context" / ".seed.git";
    // Each slot starts as an error, so a thread that failed to store its result would show up
    // below. The vector is not resized afterwards and each thread writes its own slot, so the
    // references stay valid without a lock.
    std::vector<IoResult<BranchStore>> opened(8, Err{IoError::make(IoKind::Other, "not run")});
    std::vector<std::thread> openers;
    for (auto& slot : opened) openers.emplace_back([&] { slot = BranchStore::open(repo); });
    for (auto& t : openers) t.join();
    for (const auto& store : opened) {
      ASSERT_TRUE(store) << store.error().message;
      EXPECT_EQ(config(*store, "core.hooksPath"), "/dev/null");
      // Checks that the query works, not that `main` has a commit: a repository seen half made
      // would fail here.
      EXPECT_TRUE(store->branch_tip("main").ok());
    }
    // Nothing but the store and its lock is left beside it.
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(dir / "context"))
      beside.push_back(e.path().filename().string());
    EXPECT_THAT(beside, ::testing::UnorderedElementsAre(".seed.git", ".seed.git.init.lock"));
  }
}

TEST_F(ContextPair, WorktreeStartsOnASeedCommitAndCommitsReportTheTip) {
  const BranchStore& git = peer_->branches();
  const auto wt = worktree(*peer_, "a-ag");
  // The call succeeds and the optional inside is empty, because a branch that does not exist is an
  // answer and not an error.
  EXPECT_FALSE(git.branch_tip("a-ag").value());
  ASSERT_TRUE(git.ensure_worktree("a-ag", wt));
  // A repeated call on a worktree that is already there succeeds.
  ASSERT_TRUE(git.ensure_worktree("a-ag", wt));
  auto seed = git.branch_tip("a-ag").value();
  ASSERT_TRUE(seed);
  auto msg = run_git({"-C", git.repo().string(), "log", "-1", "--format=%s%x00%P", *seed},
                     std::nullopt, std::nullopt, kGitTimeout);
  // The length is given because the literal contains a NUL: 9 bytes of subject, the NUL and the
  // newline make 11. Nothing between the NUL and the newline means the seed has no parent.
  EXPECT_EQ(msg->stdout_bytes, std::string("seed a-ag\0\n", 11));
  EXPECT_TRUE(git.list_files(*seed)->empty());

  // With no change in the worktree no commit is made, and the optional comes back empty.
  EXPECT_FALSE(git.commit_worktree(wt, {}, "nothing").value());
  put_file(wt / " spaced name.md", "x");
  // By default git prints non-ASCII paths quoted and escaped, so this name checks that the listing
  // returns the raw bytes.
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
  // An unknown commit is answered with false here, not with an error.
  EXPECT_FALSE(git.is_ancestor(std::string(40, 'e'), *id).value());
  EXPECT_THAT(git.list_branches().value(), ::testing::ElementsAre("a-ag"));
}

TEST_F(ContextPair, HooksNeverRun) {
  const BranchStore& git = peer_->branches();
  const auto marker = dir_ / "hook-ran";
  // These hooks would fire on the commit and on the checkout of the worktree. They are made
  // executable because git skips hooks that are not.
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

  // Each entry pairs a branch with the tip the receiver already has. `a-missing` does not exist
  // here and `a-one` is already at `second`, so there is nothing to send: the call succeeds with
  // an empty list and writes no file.
  auto none = git.create_bundle(bundle, {{"a-missing", std::nullopt}, {"a-one", second}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(bundle));

  EXPECT_FALSE(git.create_bundle(bundle, {{"a-one", std::string("--output=/tmp/x")}}));
  EXPECT_FALSE(git.create_bundle(bundle, {{"-a", std::nullopt}}));

  // A tip the repository lacks: the whole history goes in, so a fresh store can import it.
  auto whole = git.create_bundle(bundle, {{"a-one", std::string(40, 'f')}});
  ASSERT_EQ(whole.value(), std::vector<std::string>{"a-one"});
  auto imported = local_->branches().import_bundle(bundle).value();
  EXPECT_EQ(imported.at("a-one"), second);
  // The import reports the tip but creates no local branch of that name.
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
  // The result covers this bundle alone: `a-one`, imported earlier, is not listed again.
  EXPECT_EQ(old.size(), 1u);
  EXPECT_EQ(old.at("a-old"), first);
}

TEST_F(ContextPair, MergeCommitHasLocalThenPeerAsParents) {
  const std::string base = commit(*peer_, "a-m", {{"f.md", "1"}});
  ASSERT_TRUE(carry(*peer_, *local_, "a-m"));
  // From the shared base each side adds a different file, so the histories diverge but the merge
  // has no conflict.
  const std::string theirs = commit(*peer_, "a-m", {{"g.md", "p"}});
  const std::string ours = commit(*local_, "a-m", {{"h.md", "l"}});
  const auto bundle = dir_ / "m.bundle";
  // Naming `base` as the tip the receiver has leaves it out of the bundle. The import works
  // because `local_` got that commit through the carry above.
  ASSERT_TRUE(peer_->branches().create_bundle(bundle, {{"a-m", base}}));
  ASSERT_EQ(local_->branches().import_bundle(bundle).value().at("a-m"), theirs);
  const auto wt = worktree(*local_, "a-m");
  auto id = local_->branches().merge_commit(wt, theirs, "m");
  ASSERT_TRUE(id);
  auto parents =
      run_git({"-C", local_->branches().repo().string(), "log", "-1", "--format=%P", *id},
              std::nullopt, std::nullopt, kGitTimeout);
  // The first parent is the tip of the branch checked out in the worktree, the second is the
  // commit passed in.
  EXPECT_EQ(stdout_text(*parents), ours + " " + theirs);
  EXPECT_EQ(local_->branches().branch_tip("a-m").value(), *id);
}

template <class T>
IoStatus status_of(IoResult<T> r) {
  if (!r) return Err{r.error()};
  return {};
}

// Names and revisions come from peers: anything git could read as an option or a second
// argument is refused before git runs. The directory only looks like a repository, so any git
// command that did run would fail with another kind.
TEST(BranchStoreInput, RefusedBeforeGitRuns) {
  ScratchDir dir;
  put_file(dir / "repo" / "HEAD", "ref: refs/heads/none\n");
  const BranchStore git = BranchStore::open(dir / "repo").value();
  const auto wt = dir / "wt";
  // A well-formed id, so that in rows with two arguments the other one is the cause of the
  // refusal.
  const std::string id(40, 'a');
  // Each row has one bad argument. Besides leading dashes and blanks there are names git gives a
  // meaning of its own: "a..b" is a range, "@" stands for HEAD, and git allows no branch name
  // ending in ".lock".
  const struct {
    const char* what;
    std::function<IoStatus()> call;
  } cases[] = {
      {"branch_exists", [&] { return status_of(git.branch_exists("-x")); }},
      {"branch_tip", [&] { return status_of(git.branch_tip("a..b")); }},
      {"commit_exists", [&] { return status_of(git.commit_exists("--all")); }},
      {"is_ancestor first", [&] { return status_of(git.is_ancestor("-p", id)); }},
      {"is_ancestor second", [&] { return status_of(git.is_ancestor(id, "")); }},
      {"list_files", [&] { return status_of(git.list_files("--output=x")); }},
      {"read_files", [&] { return status_of(git.read_files("a\nb")); }},
      {"show_file", [&] { return status_of(git.show_file("-h", "f")); }},
      {"create_branch name", [&] { return git.create_branch("a b", id); }},
      {"create_branch start", [&] { return git.create_branch("a-x", "-f"); }},
      {"ensure_branch", [&] { return git.ensure_branch("@"); }},
      {"ensure_worktree", [&] { return git.ensure_worktree("x.lock", wt); }},
      {"fast_forward", [&] { return git.fast_forward(wt, "--abort"); }},
      {"merge_commit", [&] { return status_of(git.merge_commit(wt, "-m", "m")); }},
      {"create_bundle name",
       [&] {
         return status_of(git.create_bundle(dir / "b", {{"-a", std::nullopt}}));
       }},
      {"create_bundle tip",
       [&] {
         // A peer's tip has to be a commit id: even HEAD, which git itself would resolve, is
         // refused here.
         return status_of(git.create_bundle(dir / "b", {{"a-x", "HEAD"}}));
       }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput) << c.what << ": " << r.error().message;
  }
  // The refused calls also left no worktree and no bundle behind.
  EXPECT_FALSE(std::filesystem::exists(wt));
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}

// Gives the tests below a suite name of their own on the single-store fixture.
class BranchStoreOps : public OneContextStore {};

TEST_F(BranchStoreOps, BranchesAndCommitsExistOnlyOnceMade) {
  EXPECT_FALSE(git().branch_exists("a-new").value());
  // An id of the right form that names no object is answered with false, not with an error.
  EXPECT_FALSE(git().commit_exists(std::string(40, 'e')).value());
  // The bare repository's HEAD names a branch nobody made.
  EXPECT_FALSE(git().commit_exists("HEAD").value());

  ASSERT_TRUE(git().ensure_branch("a-new"));
  const auto seed = tip("a-new");
  ASSERT_TRUE(seed);
  EXPECT_TRUE(git().branch_exists("a-new").value());
  EXPECT_TRUE(git().commit_exists(*seed).value());
  // The fields are subject, parents, tree and author. The empty second field marks a root commit,
  // and the tree is git's well-known id of the empty tree. The author is a fixed identity, so it
  // does not depend on the git settings of whoever runs this.
  EXPECT_EQ(git_text(std::nullopt, {"-C", git().repo().string(), "log", "-1",
                                    "--format=%s|%P|%T|%an <%ae>", *seed}),
            "seed a-new||4b825dc642cb6eb9a060e54bf8d69288fbee4904|qel-core <qel-core@invalid>");
  // A blob is no commit.
  const std::string blob =
      git_text(std::nullopt, {"-C", git().repo().string(), "hash-object", "-w", "/dev/null"});
  EXPECT_FALSE(git().commit_exists(blob).value());

  ASSERT_TRUE(git().ensure_branch("a-new"));
  // The second ensure left the branch on the same seed. `create_branch` is stricter and fails
  // below when the name is taken.
  EXPECT_EQ(tip("a-new"), seed);
  ASSERT_TRUE(git().create_branch("a-copy", *seed));
  EXPECT_EQ(tip("a-copy"), seed);
  auto twice = git().create_branch("a-copy", *seed);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, IoKind::Other);
  EXPECT_THAT(twice.error().message, ::testing::HasSubstr("failed (exit Some(128)): fatal:"));
  EXPECT_FALSE(git().create_branch("a-bad", std::string(40, 'e')));
  // The failed creation left no branch behind.
  EXPECT_FALSE(git().branch_exists("a-bad").value());
  EXPECT_THAT(git().list_branches().value(), ::testing::ElementsAre("a-copy", "a-new"));
}

TEST_F(BranchStoreOps, ReadFilesGivesEveryPathWithItsBytes) {
  const auto wt = dir_ / "ctx" / "agents" / "r";
  ASSERT_TRUE(git().ensure_worktree("a-r", wt));
  const auto seed = *tip("a-r");
  EXPECT_TRUE(git().read_files(seed).value().empty());
  // A NUL, a byte that is not valid UTF-8 and a CR LF pair: content must come back without being
  // cut at the NUL, decoded or having its line ends converted. The length is explicit because the
  // literal starts with a NUL.
  const std::string binary("\0\xff\n\r\n", 5);
  put_file(wt / "b.bin", binary);
  put_file(wt / "d" / " e\xc3\xa9.md", "nested\n");
  put_file(wt / "empty.md", "");
  const auto id = git().commit_worktree(wt, {}, "files").value().value();
  const auto files = git().read_files(id).value();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "b.bin");
  EXPECT_EQ(files[0].content, binary);
  EXPECT_EQ(files[1].path, "d/ e\xc3\xa9.md");
  EXPECT_EQ(files[1].content, "nested\n");
  EXPECT_EQ(files[2].path, "empty.md");
  EXPECT_EQ(files[2].content, "");
  // Unlike `commit_exists` and `is_ancestor`, reading from an unknown commit is an error, so it
  // cannot be mistaken for a commit without files.
  EXPECT_FALSE(git().read_files(std::string(40, 'e')));
}

TEST_F(BranchStoreOps, FastForwardMovesOnlyAlongHistory) {
  const auto one = dir_ / "ctx" / "agents" / "one";
  const auto two = dir_ / "ctx" / "agents" / "two";
  ASSERT_TRUE(git().ensure_worktree("a-one", one));
  // `a-two` starts from the seed of `a-one` so that the two share history. A seed made for `a-two`
  // would be a separate root, and no fast-forward between them would be possible.
  ASSERT_TRUE(git().create_branch("a-two", *tip("a-one")));
  ASSERT_TRUE(git().ensure_worktree("a-two", two));
  put_file(two / "f.md", "ahead");
  const auto ahead = git().commit_worktree(two, {}, "ahead").value().value();

  ASSERT_TRUE(git().fast_forward(one, ahead));
  EXPECT_EQ(tip("a-one"), ahead);
  // The files in the worktree move together with the branch.
  EXPECT_EQ(file_text(one / "f.md"), "ahead");

  // Diverged: the branch and its files stay where they are.
  put_file(one / "g.md", "one");
  const auto mine = git().commit_worktree(one, {}, "one").value().value();
  put_file(two / "h.md", "two");
  const auto theirs = git().commit_worktree(two, {}, "two").value().value();
  // `mine` and `theirs` are both children of `ahead`, so neither is an ancestor of the other and
  // there is no way forward without a merge.
  auto refused = git().fast_forward(one, theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::Other);
  EXPECT_EQ(tip("a-one"), mine);
  EXPECT_FALSE(std::filesystem::exists(one / "h.md"));
}

TEST_F(BranchStoreOps, ImportTakesOnlyBranchHeads) {
  const auto wt = dir_ / "ctx" / "agents" / "b";
  ASSERT_TRUE(git().ensure_worktree("a-b", wt));
  put_file(wt / "f.md", "x");
  const auto id = git().commit_worktree(wt, {}, "x").value().value();
  const auto bundle = dir_ / "heads.bundle";
  git_text(wt, {"tag", "t1"});
  // The bundle lists HEAD, the branch and the tag, all leading to the same commit. Just the branch
  // may appear in the result.
  git_text(wt, {"bundle", "create", bundle.string(), "HEAD", "a-b", "t1"});
  auto imported = git().import_bundle(bundle);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*imported, (std::map<std::string, std::string>{{"a-b", id}}));
  // The fetched tip is kept under `refs/qel-sync/` with the branch's own name.
  EXPECT_EQ(git_text(std::nullopt, {"-C", git().repo().string(), "rev-parse", "refs/qel-sync/a-b"}),
            id);
  EXPECT_FALSE(git().import_bundle(dir_ / "no.bundle"));
}

// A file that is no bundle git accepts fails the import as git's own listing of its heads
// fails on it: "git <args> failed (exit Some(<status>)): <git's words>", of the general kind.
TEST_F(BranchStoreOps, AFileThatIsNoBundleFailsWithGitsOwnError) {
  const std::string repo = git().repo().string();
  const std::string a(40, 'a');
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The files break at different points of the format: the signature line, a head line, a
  // capability line (marked with @ in version 3), and a head line that stops after the id.
  const Case cases[] = {
      {"plain text", "hello\n"},
      {"an empty file", ""},
      {"a header line that is no head", "# v2 git bundle\nzz\n\n"},
      {"an unknown capability", "# v3 git bundle\n@frobnicate\n" + a + " refs/heads/a-x\n\n"},
      {"a head without a name", "# v2 git bundle\n" + a + "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bundle = dir_ / "not.bundle";
    put_file(bundle, c.bytes);
    const std::string path = bundle.string();
    // What git itself says of the file.
    const GitOutput own =
        run_git({"-C", repo, "bundle", "list-heads", path}, std::nullopt, std::nullopt, kGitTimeout)
            .value();
    ASSERT_FALSE(own.success());
    auto imported = git().import_bundle(bundle);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().kind, IoKind::Other);
    EXPECT_EQ(imported.error().message,
              "git -C " + repo + " bundle list-heads " + path + " failed (exit Some(" +
                  std::to_string(own.code.value()) +
                  ")): " + std::string(trim_unicode_whitespace(own.stderr_text)));
  }
  put_file(dir_ / "text.bundle", "hello\n");
  // Asking for particular heads does not change how a file that is no bundle fails.
  auto text = git().import_bundle(dir_ / "text.bundle", {"a-x"});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "git -C " + repo + " bundle list-heads " + (dir_ / "text.bundle").string() +
                " failed (exit Some(1)): error: '" + (dir_ / "text.bundle").string() +
                "' does not look like a v2 or v3 bundle file");
}

// A head name git holds exactly (here ending in a no-break space) is fetched by that name: it
// is not trimmed like white space, which would make the fetch ask for another branch.
TEST_F(BranchStoreOps, ImportKeepsHeadNamesExactlyAsGitHasThem) {
  // The two extra bytes are U+00A0 in UTF-8. Trimming by Unicode white space would turn the name
  // into "a-x", a branch that does not exist here.
  const std::string nbsp = "a-x\xc2\xa0";
  ASSERT_TRUE(git().ensure_branch(nbsp));
  ASSERT_TRUE(git().ensure_branch("a-plain"));
  const auto bundle = dir_ / "nbsp.bundle";
  // The names come back in the order they were asked for; sorted, `a-plain` would be first.
  ASSERT_EQ(git().create_bundle(bundle, {{nbsp, std::nullopt}, {"a-plain", std::nullopt}}).value(),
            (std::vector<std::string>{nbsp, "a-plain"}));
  auto imported = git().import_bundle(bundle);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*imported, (std::map<std::string, std::string>{{nbsp, tip(nbsp).value()},
                                                           {"a-plain", tip("a-plain").value()}}));
}

// One bundle brings at most kMaxBundleHeads branches: more is refused whole, nothing fetched.
TEST_F(BranchStoreOps, ABundleWithTooManyHeadsIsRefusedBeforeAnyFetch) {
  ASSERT_TRUE(git().ensure_branch("a-0"));
  const std::string seed = tip("a-0").value();
  const std::string repo = git().repo().string();
  // Tests both sides of the limit: exactly `kMaxBundleHeads` branches are accepted, one more is
  // refused.
  for (const size_t heads : {kMaxBundleHeads, kMaxBundleHeads + 1}) {
    SCOPED_TRACE(heads);
    // All branches are created by one git process fed on its standard input, and all point at the
    // same seed, so the bundle has many heads but hardly any content.
    std::string refs;
    for (size_t i = 0; i < heads; ++i)
      refs += "create refs/heads/a-many-" + std::to_string(i) + " " + seed + "\n";
    ASSERT_TRUE(run_git_checked({"-C", repo, "update-ref", "--stdin"}, std::nullopt, refs));
    const auto bundle = dir_ / ("many-" + std::to_string(heads) + ".bundle");
    // The pattern leaves out `a-0`, so the number of heads is exactly `heads`.
    git_text(std::nullopt,
             {"-C", repo, "bundle", "create", bundle.string(), "--branches=a-many-*"});
    auto imported = git().import_bundle(bundle);
    if (heads == kMaxBundleHeads) {
      ASSERT_TRUE(imported) << imported.error().message;
      EXPECT_EQ(imported->size(), heads);
    } else {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error().kind, IoKind::InvalidData);
      EXPECT_EQ(imported.error().message, "bundle brings " + std::to_string(heads) +
                                              " branches, more than " +
                                              std::to_string(kMaxBundleHeads));
    }
    // Cleared for the next round: the heads and what was fetched of them.
    std::string deletes;
    // The next round creates the same names again, and `create` fails on a ref that exists.
    for (size_t i = 0; i < heads; ++i) {
      deletes += "delete refs/heads/a-many-" + std::to_string(i) + "\n";
      // The refused round fetched nothing, so it has no refs of this kind to delete.
      if (heads == kMaxBundleHeads)
        deletes += "delete refs/qel-sync/a-many-" + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(run_git_checked({"-C", repo, "update-ref", "--stdin"}, std::nullopt, deletes));
  }
}

TEST_F(BranchStoreOps, BranchTipsListsEveryBranchInOneGo) {
  // A repository without branches gives an empty map, not an error.
  EXPECT_TRUE(git().branch_tips().value().empty());
  ASSERT_TRUE(git().ensure_branch("a-one"));
  ASSERT_TRUE(git().ensure_branch("p-two"));
  EXPECT_EQ(git().branch_tips().value(),
            (std::map<std::string, std::string>{{"a-one", tip("a-one").value()},
                                                {"p-two", tip("p-two").value()}}));
}

TEST_F(BranchStoreOps, ImportOfChosenHeadsFetchesNothingElse) {
  const auto wt = dir_ / "ctx" / "agents" / "b";
  ASSERT_TRUE(git().ensure_worktree("a-b", wt));
  ASSERT_TRUE(git().ensure_branch("a-extra"));
  const std::string b_tip = tip("a-b").value();
  const auto bundle = dir_ / "two.bundle";
  git_text(wt,
           {"-C", git().repo().string(), "bundle", "create", bundle.string(), "a-b", "a-extra"});
  // `a-absent` is not in the bundle. A chosen head that is missing is passed over without an error
  // and is simply not in the result.
  auto imported = git().import_bundle(bundle, {"a-b", "a-absent"});
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*imported, (std::map<std::string, std::string>{{"a-b", b_tip}}));
  EXPECT_NE(git_text(std::nullopt, {"-C", git().repo().string(), "for-each-ref", "refs/qel-sync/"})
                .find("a-b"),
            std::string::npos);
  // Looks at the refs themselves, since the returned map alone could not tell a head that was not
  // fetched from one that was fetched and left out of the result.
  EXPECT_EQ(git_text(std::nullopt, {"-C", git().repo().string(), "for-each-ref", "refs/qel-sync/"})
                .find("a-extra"),
            std::string::npos);
}

}  // namespace
}  // namespace qel::store
