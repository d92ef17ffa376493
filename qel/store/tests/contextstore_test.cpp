/*
 * Runs ContextStore against real git repositories in scratch directories and checks both the files
 * on disk and the commits they lead to. An agent's path call creates its branch and worktree, and
 * commit_agent then commits whatever is pending there, so the path call has to come first.
 * Conflict recording writes a copy named after the path and the content into the worktree's
 * .conflicts directory and commits the worktree. The last two tests cover the naming and listing
 * of those copies without a repository.
 */
#include "qel/store/contextstore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "qel/store/data_home.hpp"
#include "qel/store/gitrun.hpp"
#include "qel/store/tests/one_store_fixture.hpp"
#include "qel/store/tests/store_test_files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;
using ::testing::ElementsAre;
using testing::file_text;
using testing::put_file;
using ::testing::StartsWith;

// Inside qel::store a plain testing means qel::store::testing, where this base lives; GoogleTest's
// own namespace therefore needs the leading :: used above.
class ContextStoreOps : public testing::OneContextStore {};

TEST_F(ContextStoreOps, OpenKeepsTheRootAsGivenAndFindsTheRepositoryThere) {
  // Path equality compares the components and does not resolve "..", so the checks below would
  // fail if open normalised the root.
  const auto root = dir_ / "x" / ".." / "ctx";
  auto again = ContextStore::open(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->root(), root);
  EXPECT_EQ(again->branches().repo(), root / ".seed.git");
}

TEST(ContextStoreDefault, IsRootedAtTheDataHomesTrackedDirectory) {
  ScratchDir home;
  // QEL_HOME is set just for the length of this lambda. The checks run after the guard is gone, so
  // they show that the store keeps the root it was opened with.
  auto store = [&] {
    test_support::ScopedEnv home_env("QEL_HOME", home.path().c_str());
    return ContextStore::open(DataHome::of_process().tracked_dir());
  }();
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(store->root(), home / "tracked");
  EXPECT_TRUE(std::filesystem::exists(home / "tracked" / ".seed.git" / "HEAD"));
}

TEST_F(ContextStoreOps, InvalidAgentNamesAreRefusedBeforeAnyWork) {
  // Messages are compared as prefixes. Positions count from 0, so the slash in "a/b" is at 1 and
  // the first dot of ".." at 0; in the last row the disallowed character is itself a space, hence
  // the three spaces in a row.
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"", "endpoint id must not be empty"},
      {std::string(65, 'a'), "endpoint id too long (65 chars; max 64)"},
      {"a/b", "endpoint id has a disallowed character / at position 1"},
      {"..", "endpoint id has a disallowed character . at position 0"},
      {"a b", "endpoint id has a disallowed character   at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = store_->agent_context_path(c.name);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind, IoKind::InvalidInput);
    EXPECT_THAT(path.error().message, StartsWith(c.message));
    // Both entry points must refuse the name with the same error, whichever one a caller reaches
    // first.
    auto commit = store_->commit_agent(c.name, "m");
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(commit.error().message, path.error().message);
  }
  // A refused name must leave neither a directory nor a branch behind.
  EXPECT_FALSE(std::filesystem::exists(store_->root() / "agents"));
  EXPECT_TRUE(store_->branches().list_branches().value().empty());
}

// The first call makes the branch a-pump-ag with a seed commit and checks it out under
// agents/pump-ag. The returned file is not created; writing it is up to the caller. A second call
// gives the same path and adds no commit.
TEST_F(ContextStoreOps, AgentContextPathChecksOutTheAgentsBranchOnce) {
  const auto wt = store_->root() / "agents" / "pump-ag";
  auto path = store_->agent_context_path("pump-ag");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, wt / "live-context.md");
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_EQ(git_text(wt, {"symbolic-ref", "HEAD"}), "refs/heads/a-pump-ag");
  const auto seed = tip("a-pump-ag");
  ASSERT_TRUE(seed);
  EXPECT_EQ(git_text(wt, {"log", "-1", "--format=%s", *seed}), "seed a-pump-ag");

  EXPECT_EQ(store_->agent_context_path("pump-ag").value(), *path);
  EXPECT_EQ(tip("a-pump-ag"), seed);
}

TEST_F(ContextStoreOps, CommitAgentCommitsEverythingPendingOnce) {
  // Without a worktree the commit is an error, which differs from the successful but empty result
  // for an unchanged worktree further down.
  EXPECT_FALSE(store_->commit_agent("ag", "no worktree yet"));
  const auto path = store_->agent_context_path("ag").value();
  put_file(path, "context");
  put_file(path.parent_path() / "notes" / "n.md", "n");
  auto first = store_->commit_agent("ag", "first");
  ASSERT_TRUE(first) << first.error().message;
  // The result has two layers: the outer one tells whether the call worked, the inner optional
  // whether there was anything to commit. Hence **first is the commit id.
  ASSERT_TRUE(*first);
  EXPECT_EQ(tip("a-ag"), **first);
  EXPECT_THAT(store_->branches().list_files(**first).value(),
              ElementsAre("live-context.md", "notes/n.md"));
  EXPECT_EQ(git_text(path.parent_path(), {"log", "-1", "--format=%s"}), "first");

  auto nothing = store_->commit_agent("ag", "again");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(tip("a-ag"), **first);

  // A deleted file is a pending change too, so it yields a commit whose listing no longer has the
  // file.
  std::filesystem::remove(path.parent_path() / "notes" / "n.md");
  auto removal = store_->commit_agent("ag", "drop notes");
  ASSERT_TRUE(removal && *removal);
  EXPECT_THAT(store_->branches().list_files(**removal).value(), ElementsAre("live-context.md"));
}

TEST_F(ContextStoreOps, RecordConflictWritesEachCopyOnceAndCommitsTheWorktree) {
  const auto wt = store_->agent_context_path("ag").value().parent_path();
  // This file has nothing to do with the conflict, but the whole worktree is committed, so it
  // lands in the same commit as the copy.
  put_file(wt / "pending.md", "staged along");
  auto copy = store_->record_conflict(wt, "notes/a.md", "peer");
  ASSERT_TRUE(copy) << copy.error().message;
  // The slash becomes "_", and the eight digits depend on the content: for the same path "peer"
  // gives 2ffc1d06 and "other" gives d9298a10. That is why equal content finds its old copy and
  // different content gets a new one.
  EXPECT_EQ(*copy, wt / ".conflicts" / "notes_a.md.2ffc1d06.md");
  EXPECT_EQ(file_text(*copy), "peer");
  const auto committed = tip("a-ag");
  EXPECT_EQ(git_text(wt, {"log", "-1", "--format=%s"}),
            "conflict: notes/a.md (notes_a.md.2ffc1d06.md)");
  EXPECT_THAT(store_->branches().list_files(*committed).value(),
              ElementsAre(".conflicts/notes_a.md.2ffc1d06.md", "pending.md"));

  // The same content again: nothing new to write, nothing to commit.
  EXPECT_EQ(store_->record_conflict(wt, "notes/a.md", "peer").value(), *copy);
  EXPECT_EQ(tip("a-ag"), committed);

  // Another content is another copy; both are listed, in name order.
  auto other = store_->record_conflict(wt, "notes/a.md", "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->filename(), "notes_a.md.d9298a10.md");
  EXPECT_NE(tip("a-ag"), committed);
  EXPECT_THAT(ContextStore::conflict_copies(wt, "notes/a.md"), ElementsAre(*copy, *other));
}

TEST_F(ContextStoreOps, RecordConflictHashesTheBytesButWritesText) {
  const auto wt = store_->agent_context_path("ag").value().parent_path();
  // The byte ff is not valid UTF-8, so the file receives U+FFFD (ef bf bd) in its place. The tag
  // is taken from the raw bytes, so it cannot be recomputed from the stored text.
  auto copy = store_->record_conflict(wt, "a.md", std::string("a\xff"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->filename(), "a.md.8dd06b5a.md");
  EXPECT_EQ(file_text(*copy), "a\xef\xbf\xbd");
}

TEST_F(ContextStoreOps, AnExistingCopyIsLeftAsItIsAndOnlyCommitted) {
  const auto wt = store_->agent_context_path("ag").value().parent_path();
  // As left behind by an earlier call whose commit failed.
  put_file(wt / ".conflicts" / "a.md.2ffc1d06.md", "written before");
  // The tip is still the seed commit here, because the copy above was written but not committed.
  const auto before = tip("a-ag");
  // An existing copy is recognised by name alone. Its text differs from "peer" and is still kept,
  // and the call goes on to commit it, so a retry completes what a failed commit left undone.
  auto copy = store_->record_conflict(wt, "a.md", "peer");
  ASSERT_TRUE(copy);
  EXPECT_EQ(file_text(*copy), "written before");
  EXPECT_NE(tip("a-ag"), before);
  EXPECT_THAT(store_->branches().list_files(*tip("a-ag")).value(),
              ElementsAre(".conflicts/a.md.2ffc1d06.md"));
}

TEST_F(ContextStoreOps, RecordConflictFailuresLeaveNothingOutsideTheWorktree) {
  // Not a worktree: the copy is written, the commit fails and its error comes back.
  const auto plain = dir_ / "plain";
  std::filesystem::create_directories(plain);
  auto uncommitted = store_->record_conflict(plain, "a.md", "peer");
  ASSERT_FALSE(uncommitted);
  // The copy stays on disk after the failed commit, so the peer's content is not lost.
  EXPECT_EQ(file_text(plain / ".conflicts" / "a.md.2ffc1d06.md"), "peer");

  // A link in place of the conflict directory is refused.
  const auto wt = store_->agent_context_path("ag").value().parent_path();
  const auto outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  // Writing through this link would put the copy in a directory outside the worktree; the empty
  // check below shows that nothing got there.
  std::filesystem::create_directory_symlink(outside, wt / ".conflicts");
  auto linked = store_->record_conflict(wt, "a.md", "peer");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, IoKind::InvalidData);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST(ConflictCopyNames, FlattenThePathAndTagTheContent) {
  // A name is the flat path, a full stop, the content tag and ".md". Slash and backslash both
  // become "_", so "a\b/c.md" turns into a_b_c.md and the original path cannot be read back from
  // it.
  const struct {
    const char* path;
    std::string content;
    const char* flat;
    const char* name;
  } cases[] = {
      {"notes/a.md", "peer", "notes_a.md", "notes_a.md.2ffc1d06.md"},
      {"a\\b/c.md", "", "a_b_c.md", "a_b_c.md.e3b0c442.md"},
      {"plain.md", "other", "plain.md", "plain.md.d9298a10.md"},
      {"a.md", std::string("a\xff"), "a.md", "a.md.8dd06b5a.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flat_path(c.path), c.flat);
    EXPECT_EQ(conflict_copy_name(c.path, c.content), c.name);
  }
}

TEST(ConflictCopies, ListEntriesWhoseNameBeginsWithTheFlatPathAndAFullStop) {
  ScratchDir dir;
  const auto conflicts = dir / "wt" / ".conflicts";
  // Created out of name order, so the expected lists also check the sorting. The entry
  // a.mdx.33333333.md shares the letters of a.md but lacks the full stop after them, so it must
  // not match.
  for (const char* name : {"notes_a.md.2ffc1d06.md", "notes_a.md.00000001.md", "a.md.x.11111111.md",
                           "a.md.22222222.md", "a.mdx.33333333.md", "b.md.44444444.md"})
    put_file(conflicts / name, "c");
  std::filesystem::create_directories(conflicts / "a.md.dir");
  put_file(dir / "file-wt" / ".conflicts", "not a directory");
  const struct {
    std::filesystem::path worktree;
    const char* file;
    std::vector<std::string> names;
  } cases[] = {
      // notes/a.md and notes_a.md share a flat name, so they share their copies.
      {dir / "wt", "notes/a.md", {"notes_a.md.00000001.md", "notes_a.md.2ffc1d06.md"}},
      {dir / "wt", "notes_a.md", {"notes_a.md.00000001.md", "notes_a.md.2ffc1d06.md"}},
      {dir / "wt", "notes\\a.md", {"notes_a.md.00000001.md", "notes_a.md.2ffc1d06.md"}},
      // Copies of a.md.x begin with "a.md." too; entries of any kind count.
      {dir / "wt", "a.md", {"a.md.22222222.md", "a.md.dir", "a.md.x.11111111.md"}},
      {dir / "wt", "c.md", {}},
      {dir / "missing", "a.md", {}},
      {dir / "file-wt", "a.md", {}},
  };
  // A missing worktree and a plain file in place of .conflicts both give an empty list, not an
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::filesystem::path> expected;
    for (const auto& name : c.names) expected.push_back(c.worktree / ".conflicts" / name);
    EXPECT_EQ(ContextStore::conflict_copies(c.worktree, c.file), expected);
  }
}

}  // namespace
}  // namespace qel::store
