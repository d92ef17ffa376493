/*
 * Runs sync merges from a peer store into a local one and checks which files are taken, kept or
 * set down as conflicts. Tests commit on one or both sides, bring the peer's branch over, mostly
 * with the fixture's carry, and then compare the outcome with the local worktree and branch tips.
 * The table cases share one body, which picks its checks from the expected lists. The later tests
 * cover clean-up of conflict copies, names the file system refuses, worktrees that cannot be made,
 * and rejected arguments.
 */
#include "qel/store/syncmerge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/base/hex.hpp"
#include "qel/store/gitrun.hpp"
#include "qel/store/tests/context_fixture.hpp"

namespace qel::store {
namespace {

using testing::ContextPair;
using ::testing::ElementsAre;
using testing::file_text;
using testing::header;
using testing::put_file;
using Files = std::map<std::string, std::string>;
using Paths = std::vector<std::string>;

enum class Ending { Created, Unchanged, FastForward, Merged };

struct MergeCase {
  const char* name;
  Files base;         // committed by the peer and carried over first (empty: nothing shared)
  Files local_edits;  // committed locally afterwards
  Files peer_edits;   // committed by the peer afterwards
  Ending ending;
  // Compared as whole vectors, so the order counts: ".conflicts/a.md.00.md" has to be listed
  // before "a.md".
  Paths taken, kept, conflicts;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name as the parameter,
// not a dump of its bytes.
void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name;
}

// The order of the tests matters, since a created or merged branch can list files too. With
// neither flag set, a listed file means the branch moved forward without a merge commit: taken =
// {"a.md"} gives FastForward, three empty lists give Unchanged.
Ending ending_of(const MergeOutcome& o) {
  if (o.created) return Ending::Created;
  if (o.merge_commit) return Ending::Merged;
  return o.taken.empty() && o.kept.empty() && o.conflicts.empty() ? Ending::Unchanged
                                                                  : Ending::FastForward;
}

// A row ends in Merged only when both sides commit after the base. Vectors decide first: t:2 is
// ahead of t:1, while "t:1,l:1" and "t:1,p:1" each have an entry the other lacks, so neither is
// ahead and the file conflicts. A peer file with a header wins over a local one without. Where
// both sides wrote the same bytes, the file is in no list, and the extra l.md and p.md are there
// to make the histories diverge.
std::vector<MergeCase> merge_cases() {
  const std::string t1 = header("t:1"), t2 = header("t:2");
  return {
      {"missing_locally_is_created",
       {},
       {},
       {{"a.md", "x"}, {".conflicts/a.md.00.md", "c"}},
       Ending::Created,
       {".conflicts/a.md.00.md", "a.md"},
       {},
       {}},
      {"peer_behind_is_unchanged",
       {{"a.md", t1}},
       {{"a.md", t2}},
       {},
       Ending::Unchanged,
       {},
       {},
       {}},
      {"new_peer_file_fast_forwards",
       {{"a.md", t1}},
       {},
       {{"b.md", "new"}},
       Ending::FastForward,
       {"b.md"},
       {},
       {}},
      {"peer_ahead_fast_forwards",
       {{"a.md", t1 + "old"}},
       {},
       {{"a.md", t2 + "new"}},
       Ending::FastForward,
       {"a.md"},
       {},
       {}},
      {"peer_ahead_over_a_local_change_is_taken",
       {{"a.md", "plain"}},
       {{"a.md", "local, no header"}, {"l.md", "l"}},
       {{"a.md", header("t:1") + "peer"}},
       Ending::Merged,
       {"a.md"},
       {},
       {}},
      {"local_ahead_is_kept",
       {{"x.md", header("x:1")}},
       {{"x.md", header("x:2") + "l"}},
       {{"x.md", header("x:1") + "p"}},
       Ending::Merged,
       {},
       {"x.md"},
       {}},
      {"concurrent_vectors_conflict",
       {{"c.md", t1}},
       {{"c.md", header("t:1,l:1")}},
       {{"c.md", header("t:1,p:1")}},
       Ending::Merged,
       {},
       {},
       {"c.md"}},
      {"equal_vectors_with_other_content_conflict",
       {{"e.md", t1}},
       {{"e.md", t1 + "l"}},
       {{"e.md", t1 + "p"}},
       Ending::Merged,
       {},
       {},
       {"e.md"}},
      {"no_headers_and_different_content_conflict",
       {{"n.md", "0"}},
       {{"n.md", "1"}},
       {{"n.md", "2"}},
       Ending::Merged,
       {},
       {},
       {"n.md"}},
      {"identical_content_is_in_no_list",
       {{"s.md", "0"}},
       {{"s.md", "same"}, {"l.md", "l"}},
       {{"s.md", "same"}, {"p.md", "p"}},
       Ending::Merged,
       {"p.md"},
       {},
       {}},
  };
}

// One instance per case, each on a pair of stores of its own, so the cases run side by side.
class ProvenanceRules : public ContextPair, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(ProvenanceRules, DecideEveryFile) {
  const MergeCase& c = GetParam();
  const std::string branch = "p-case";
  // The base is committed by the peer and carried over, so both sides start from a shared commit.
  // Without one, the later carry has to create the branch.
  if (!c.base.empty()) {
    commit(*peer_, branch, c.base);
    ASSERT_TRUE(carry(*peer_, *local_, branch));
  }
  // Empty edits make no commit and leave that side at the base, which is how rows choose between a
  // fast-forward, a merge and nothing to do.
  if (!c.local_edits.empty()) commit(*local_, branch, c.local_edits);
  if (!c.peer_edits.empty()) commit(*peer_, branch, c.peer_edits);
  auto outcome = carry(*peer_, *local_, branch);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->branch, branch);
  EXPECT_EQ(ending_of(*outcome), c.ending);
  EXPECT_EQ(outcome->taken, c.taken);
  EXPECT_EQ(outcome->kept, c.kept);
  EXPECT_EQ(outcome->conflicts, c.conflicts);
  const auto wt = worktree(*local_, branch);
  for (const auto& path : c.taken) {
    // A path in neither map makes at() throw, so a row that contradicts itself fails.
    const auto& expected = c.peer_edits.count(path) ? c.peer_edits.at(path) : c.base.at(path);
    EXPECT_EQ(file_text(wt / path), expected) << path;
  }
  for (const auto& path : c.kept) EXPECT_EQ(file_text(wt / path), c.local_edits.at(path));
  // In a conflict the local text stays at its path and the peer's goes into exactly one copy,
  // whose name is computed from the path and the peer's content.
  for (const auto& path : c.conflicts) {
    EXPECT_EQ(file_text(wt / path), c.local_edits.at(path));
    const auto copies = ContextStore::conflict_copies(wt, path);
    // Stops here unless there is one copy, since copies[0] is read next.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].filename().string(), conflict_copy_name(path, c.peer_edits.at(path)));
    EXPECT_EQ(file_text(copies[0]), c.peer_edits.at(path));
  }
  if (c.ending == Ending::Merged) {
    EXPECT_EQ(local_->branches().branch_tip(branch).value(), outcome->merge_commit);
    // Empty porcelain output means that the worktree and index match the merge commit and no
    // untracked file was left behind.
    auto status = run_git({"status", "--porcelain"}, wt, std::nullopt, kGitTimeout);
    EXPECT_EQ(status->stdout_bytes, "");
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(SyncMerge, ProvenanceRules, ::testing::ValuesIn(merge_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class SyncMergeCases : public ContextPair {};

TEST_F(SyncMergeCases, PeerConflictCopiesAndTheirCleanUp) {
  const std::string b = "a-notes";
  commit(*peer_, b, {{"notes.md", header("t:1")}, {"base.md", header("k:2")}});
  ASSERT_TRUE(carry(*peer_, *local_, b));
  // Local copies of notes.md from earlier conflicts, and a local edit so no fast-forward.
  commit(*local_, b,
         {{".conflicts/notes.md.00000001.md", header("t:1")},
          {".conflicts/notes.md.00000002.md", header("t:2")},
          {".conflicts/notes.md.00000003.md", header("u:1")},
          {".conflicts/notes.md.00000004.md", "no header"},
          {".conflicts/mine.md.aaaaaaaa.md", "exists"},
          {"local.md", "l"}});
  // Each peer file meets a different rule. notes.md at t:2 is ahead of the local t:1 and is taken.
  // The copy of mine.md exists locally under the same name, so the local text stays and it is in
  // no list. The copy of base.md has k:1, which base.md at k:2 already covers, so it is kept out.
  // The copy of orphan.md has nothing locally to cover it and is taken.
  commit(*peer_, b,
         {{"notes.md", header("t:2") + "newer"},
          {".conflicts/mine.md.aaaaaaaa.md", "peer's"},
          {".conflicts/base.md.bbbbbbbb.md", header("k:1")},
          {".conflicts/orphan.md.cccccccc.md", header("z:1")}});
  // Read before the merge because the commit subject must name this tip by its first eight digits.
  const std::string peer_tip = peer_->branches().branch_tip(b).value().value();
  auto outcome = carry(*peer_, *local_, b);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_THAT(outcome->taken, ElementsAre(".conflicts/orphan.md.cccccccc.md", "notes.md"));
  EXPECT_THAT(outcome->kept, ElementsAre(".conflicts/base.md.bbbbbbbb.md"));
  EXPECT_TRUE(outcome->conflicts.empty());
  const auto wt = worktree(*local_, b);
  std::vector<std::string> left;
  for (const auto& p : ContextStore::conflict_copies(wt, "notes.md"))
    left.push_back(p.filename().string());
  // Taking notes.md at t:2 clears the copies it makes needless: 00000001 with t:1 is behind it and
  // 00000004 has no header. 00000002 has an equal vector but other content, and 00000003 with u:1
  // is concurrent, so both stay.
  EXPECT_THAT(left, ElementsAre("notes.md.00000002.md", "notes.md.00000003.md"));
  EXPECT_EQ(file_text(wt / ".conflicts/mine.md.aaaaaaaa.md"), "exists");
  auto message = run_git({"log", "-1", "--format=%s"}, wt, std::nullopt, kGitTimeout);
  EXPECT_EQ(stdout_text(*message), "sync merge a-notes <- " + peer_tip.substr(0, 8));
}

// A commit made with git's plumbing, so that it can hold names no file system takes: one
// level of files, each with its content, on top of `parent` when given.
std::string plumbing_commit(const ContextStore& s, const std::string& branch,
                            const std::map<std::string, std::string>& files,
                            const std::optional<std::string>& parent = std::nullopt) {
  const std::string repo = s.branches().repo().string();
  // Puts -C and the repository before the arguments, so the command does not depend on the current
  // directory. A failing command records a test failure and gives an empty string, and the
  // remaining steps still run.
  auto git = [&](std::vector<std::string> args, std::optional<std::string> input) {
    args.insert(args.begin(), {"-C", repo});
    auto out = run_git_checked(args, std::nullopt, input);
    EXPECT_TRUE(out) << out.error().message;
    return out ? stdout_text(*out) : std::string();
  };
  std::string listing;
  // hash-object needs -w to store the blob, since mktree refuses entries whose objects are absent.
  // Each line is mode, type and id, then a tab and the name; mktree sorts the entries itself.
  for (const auto& [name, content] : files)
    listing += "100644 blob " + git({"hash-object", "-w", "--stdin"}, content) + "\t" + name + "\n";
  const std::string tree = git({"mktree"}, listing);
  std::vector<std::string> commit{"commit-tree", tree, "-m", "plumbing"};
  // Without a parent the result is a root commit. The files given are the whole tree, not changes
  // to the parent's.
  if (parent) commit.insert(commit.end(), {"-p", *parent});
  const std::string id = git(commit, std::nullopt);
  // commit-tree only writes an object; this makes the branch point at it. Nothing is checked out,
  // so the file system never sees the names.
  git({"update-ref", "refs/heads/" + branch, id}, std::nullopt);
  return id;
}

// A peer file whose name is longer than a file name may be is unsafe like the others: kept out,
// and the branch is made and merged file by file; once the peer drops it, sync goes on.
TEST_F(SyncMergeCases, AFileNameLongerThanTheFileSystemTakesIsKeptOut) {
  const std::string b = "a-long";
  // Common file systems allow 255 bytes for a name, so 300 is too long for them while git's
  // objects hold it without trouble.
  const std::string long_name(300, 'n');
  const std::string first =
      plumbing_commit(*peer_, b, {{long_name, "x"}, {"ok.md", header("t:1") + "fine"}});
  auto outcome = carry(*peer_, *local_, b);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->created);
  // The refused file is reported as kept although no local file of that name exists.
  EXPECT_THAT(outcome->kept, ElementsAre(long_name));
  EXPECT_THAT(outcome->taken, ElementsAre("ok.md"));
  EXPECT_EQ(file_text(worktree(*local_, b) / "ok.md"), header("t:1") + "fine");

  // Built on the first commit but listing only ok.md, so this commit deletes the long name.
  plumbing_commit(*peer_, b, {{"ok.md", header("t:2") + "newer"}}, first);
  auto next = carry(*peer_, *local_, b);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(file_text(worktree(*local_, b) / "ok.md"), header("t:2") + "newer");
}

// A new branch is never left pointing at a commit whose worktree could not be made: the sync
// fails, the branch is gone, and a later sync makes it once the worktree can be made.
TEST_F(SyncMergeCases, ABranchWhoseWorktreeCannotBeMadeIsTakenBack) {
  const std::string b = "a-blocked";
  commit(*peer_, b, {{"notes.md", header("t:1") + "n"}});
  // A file where the worktree's folder should be.
  put_file(local_->root() / "agents", "in the way");
  auto failed = carry(*peer_, *local_, b);
  ASSERT_FALSE(failed);
  // The outer value() shows that the lookup itself worked; the nullopt inside it says there is no
  // such branch.
  EXPECT_EQ(local_->branches().branch_tip(b).value(), std::nullopt);

  std::filesystem::remove(local_->root() / "agents");
  auto outcome = carry(*peer_, *local_, b);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->created);
  EXPECT_EQ(file_text(worktree(*local_, b) / "notes.md"), header("t:1") + "n");

  // The same for a branch that starts empty (the peer's tree is not checked out whole).
  const std::string e = "a-empty";
  // The only file has a name that cannot be checked out, so nothing of the peer's tree can be
  // written.
  plumbing_commit(*peer_, e, {{std::string(300, 'z'), "x"}});
  // The agents folder now exists and holds the first branch's worktree, so the obstacle goes one
  // level deeper, at this branch's own folder.
  put_file(local_->root() / "agents" / "empty", "in the way");
  ASSERT_FALSE(carry(*peer_, *local_, e));
  EXPECT_EQ(local_->branches().branch_tip(e).value(), std::nullopt);
}

// A caller that listed the branches before the import says which were missing; one that has
// come since is merged like any branch that exists, not made a second time.
TEST_F(SyncMergeCases, ABranchSaidMissingIsMadeAndOneThatCameSinceIsMerged) {
  const std::string b = "a-told";
  const auto import = [&] {
    const auto bundle = dir_ / "told.bundle";
    // Removes the bundle of the previous call so that each import starts from a newly written
    // file.
    std::filesystem::remove(bundle);
    EXPECT_TRUE(peer_->branches().create_bundle(bundle, {{b, std::nullopt}}));
    return local_->branches().import_bundle(bundle).value().at(b);
  };
  commit(*peer_, b, {{"a.md", header("t:1") + "one"}});
  auto made = sync_merge(*local_, b, import(), LocalBranch::Missing);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->created);
  EXPECT_THAT(made->taken, ElementsAre("a.md"));

  commit(*peer_, b, {{"b.md", "two"}});
  // The same claim as before, but by now untrue, since the first sync made the branch. The sync
  // must go by the branch that is there and report created as false.
  auto merged = sync_merge(*local_, b, import(), LocalBranch::Missing);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_FALSE(merged->created);
  EXPECT_THAT(merged->taken, ElementsAre("b.md"));
  EXPECT_EQ(file_text(worktree(*local_, b) / "b.md"), "two");
  // The local side made no commit of its own, so the branch ends on the peer's very commit and not
  // on a merge commit.
  EXPECT_EQ(local_->branches().branch_tip(b).value(), peer_->branches().branch_tip(b).value());
}

TEST_F(SyncMergeCases, RefusesBadNamesAndTips) {
  // Forty hex digits are well formed as a commit id, so in the table only the branch name can
  // cause the refusal.
  const std::string tip(40, 'a');
  const struct {
    const char* branch;
    const char* message;
  } cases[] = {{"x-notes", "not a context branch: x-notes"},
               {"a-", "invalid context branch name: a-"},
               {"p-", "invalid context branch name: p-"},
               {"a-..", "invalid context branch name: a-.."},
               {"p-a/b", "invalid context branch name: p-a/b"}};
  for (const auto& c : cases) {
    auto r = sync_merge(*local_, c.branch, tip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.message);
  }
  // HEAD is a revision git itself would resolve, but a tip has to be given as a commit id.
  auto bad_tip = sync_merge(*local_, "a-x", "HEAD");
  ASSERT_FALSE(bad_tip);
  EXPECT_EQ(bad_tip.error().kind, IoKind::InvalidInput);
  // No refused call got as far as making a worktree folder.
  EXPECT_FALSE(std::filesystem::exists(local_->root() / "agents"));
}

}  // namespace
}  // namespace qel::store
