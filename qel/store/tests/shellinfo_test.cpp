/*
 * Covers two kinds of small JSON records on disk: the info.json of a shell under its owner, and
 * the progress file of a transfer. Shell records are read, listed, and found or removed by
 * directory name or alias. Progress records are written either by a one-shot function or by an
 * object kept for the whole transfer, and both must produce the same file. The tests compare exact
 * bytes and directory contents, so a change of format or a leftover temporary shows up.
 */
#include "qel/store/shellinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "qel/base/read_file.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/xfer.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// The owner is fixed here, while later tests file these shells under "o" and still find them: the
// directory decides who owns a shell, not the field.
ShellInfo shell(std::optional<std::string> alias = std::nullopt) {
  return ShellInfo{"Shell", "owner-w1", "pwsh", "online", std::move(alias)};
}

// Writes the text as it is, without write_shell_info, so that a test can plant records the writer
// would never make.
void put(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  std::ofstream(dir / "info.json") << text;
}

// Keeps the order it is given, so comparing names also checks the sorting of the listing.
std::vector<std::string> names(const std::vector<ListedShell>& shells) {
  std::vector<std::string> out;
  for (const auto& s : shells) out.push_back(s.first);
  return out;
}

TEST(ShellRecords, WritesPrettyAndDropsUnknownAndNullKeys) {
  ScratchDir base;
  const auto dir = shell_dir(base.path(), "owner-w1", "s");
  // The null alias must read as no alias, and the extra key must not fail the record.
  put(dir, R"({"type":"Shell","owner":"owner-w1","adapter_name":"pwsh","status":"online",)"
           R"("alias":null,"extra":true})");
  auto info = read_shell_info(dir);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, shell());
  info->status = "offline";
  ASSERT_TRUE(write_shell_info(dir, *info).ok());
  // Rewriting emits known fields only, so extra is lost and the absent alias is left out rather
  // than written as null.
  EXPECT_EQ(read_whole_file(dir / "info.json").value_or(""),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"owner-w1\",\n  \"adapter_name\": \"pwsh\",\n"
            "  \"status\": \"offline\"\n}");
  ASSERT_TRUE(write_shell_info(base / "new" / "dir", shell("a")).ok());  // creates the directory
  EXPECT_EQ(read_shell_info(base / "new" / "dir"), shell("a"));
}

TEST(ShellRecords, ListingTable) {
  ScratchDir base;
  const auto shells = shells_dir(base.path(), "o");
  // "b" is made first, yet "a" must be listed first.
  put(shells / "b", json::to_text(shell()));
  put(shells / "a", json::to_text(shell("x")));
  // The bad records are skipped one by one without spoiling the listing. The type is compared with
  // case, status is required, and a repeated key is refused even when both values agree. A
  // directory without a record, a plain file and a link to a good shell are passed over too.
  put(shells / "wrong-case", R"({"type":"shell","owner":"o","adapter_name":"p","status":"s"})");
  put(shells / "no-status", R"({"type":"Shell","owner":"o","adapter_name":"p"})");
  put(shells / "dup",
      R"({"type":"Shell","type":"Shell","owner":"o","adapter_name":"p","status":"s"})");
  fs::create_directories(shells / "empty");
  std::ofstream(shells / "file") << "x";
  fs::create_directory_symlink(shells / "a", shells / "link");
  EXPECT_EQ(names(list_shells(base.path(), "o")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(list_shells(base.path(), "missing").empty());
  // An owner that is no plain name gives an empty list, just like an unknown owner.
  EXPECT_TRUE(list_shells(base.path(), "..").empty());
}

TEST(ShellRecords, ResolveAndRemoveByNameOrAlias) {
  ScratchDir base;
  const auto shells = shells_dir(base.path(), "o");
  // Two shells share one alias. The first in name order wins, so "dup" finds m although z was
  // written earlier.
  put(shells / "z", json::to_text(shell("dup")));
  put(shells / "m", json::to_text(shell("dup")));
  put(shells / "named", json::to_text(shell("m")));   // alias equal to another shell's name
  put(shells / "odd", json::to_text(shell("../x")));  // alias that is no path component
  EXPECT_EQ(resolve_shell(base.path(), "o", "dup")->first, "m");
  EXPECT_EQ(resolve_shell(base.path(), "o", "m")->first, "m");  // the directory wins
  // This cannot be a directory name, but it may still match as an alias, because aliases are
  // compared as text and never joined to a path.
  EXPECT_EQ(resolve_shell(base.path(), "o", "../x")->first, "odd");
  EXPECT_FALSE(resolve_shell(base.path(), "o", "..").has_value());
  EXPECT_FALSE(resolve_shell(base.path(), "o", "nothing").has_value());

  // The result is the directory that was removed, not the alias it was asked for by; on failure
  // the error carries the name as it was given.
  auto removed = remove_shell(base.path(), "o", "../x");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, "odd");
  EXPECT_FALSE(fs::exists(shells / "odd"));
  auto missing = remove_shell(base.path(), "o", "a/b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().debug_string(), R"(NotFound("a/b"))");
  EXPECT_EQ(names(list_shells(base.path(), "o")), (std::vector<std::string>{"m", "named", "z"}));
}

TEST(TransferProgress, FileNamesAndContent) {
  ScratchDir base;
  const auto dir = base / "xfer-progress";
  // Letters, digits, - and _ stay in the file name and each other character becomes one
  // underscore. The slash, the space and the é give three, though é takes two bytes, so the name
  // is a___-_9.
  const XferProgress step{"a/ é-_9", "docs/readme.md", 10, 100, "active"};
  ASSERT_TRUE(write_xfer_progress(dir, XferDirection::Send, step).ok());
  ASSERT_TRUE(write_xfer_progress(dir, XferDirection::Recv, step).ok());
  EXPECT_EQ(xfer_progress_path(dir, step.xfer_id, XferDirection::Send), dir / "a___-_9.send.json");
  EXPECT_TRUE(fs::exists(dir / "a___-_9.recv.json"));
  // Inside the record the id keeps its original spelling, and the text is compact, unlike the
  // indented shell record.
  EXPECT_EQ(read_whole_file(dir / "a___-_9.send.json").value_or(""),
            R"({"xfer_id":"a/ é-_9","path":"docs/readme.md","bytes_done":10,"bytes_total":100,)"
            R"("state":"active"})");
  // Five characters become five underscores, so the path cannot climb out of the directory.
  EXPECT_EQ(xfer_progress_path(dir, "../..", XferDirection::Recv), dir / "_____.recv.json");
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TransferProgress, OneWriterRewritesItsRecordAndLeavesNoTemporary) {
  ScratchDir base;
  const auto dir = base / "deep" / "xfer-progress";
  {
    XferProgressFile file(dir, XferDirection::Recv, "a/b");
    EXPECT_FALSE(fs::exists(dir));  // nothing is made before the first step
    // Four writes go through one object, at 0, 100, 200 and 300 bytes. The directory is listed
    // after each, so a temporary must be gone by the time write returns.
    for (uint64_t done = 0; done <= 300; done += 100) {
      ASSERT_TRUE(file.write(XferProgress{"a/b", "x.bin", done, 300, "active"}).ok());
      EXPECT_EQ(read_whole_file(dir / "a_b.recv.json").value_or(""),
                R"({"xfer_id":"a/b","path":"x.bin","bytes_done":)" + std::to_string(done) +
                    R"(,"bytes_total":300,"state":"active"})");
      EXPECT_EQ(entries(dir), (std::vector<std::string>{"a_b.recv.json"}));
    }
    // The same record as the one-shot writer makes, and both write over each other's.
    ASSERT_TRUE(
        write_xfer_progress(dir, XferDirection::Recv, {"a/b", "x.bin", 1, 2, "active"}).ok());
    // Another writer has replaced the file since this object last wrote it, and the object must
    // still leave its own full record.
    ASSERT_TRUE(file.write(XferProgress{"a/b", "x.bin", 300, 300, "done"}).ok());
    EXPECT_EQ(json::from_text<XferProgress>(read_whole_file(dir / "a_b.recv.json").value_or(""))
                  .value_or(XferProgress{}),
              (XferProgress{"a/b", "x.bin", 300, 300, "done"}));
    // A created directory is open to its owner alone. The mask drops bits other than the read,
    // write and execute ones.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // The writer is gone by now: its record stays and nothing else is left behind.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"a_b.recv.json"}));
}

TEST(TransferProgress, TwoWritersOfOneTransferEachLeaveAWholeRecord) {
  ScratchDir base;
  const auto dir = base / "xfer-progress";
  // Both objects aim at the same t.send.json and take turns, so neither may rely on the file being
  // as it left it.
  XferProgressFile first(dir, XferDirection::Send, "t");
  XferProgressFile second(dir, XferDirection::Send, "t");
  for (uint64_t step = 0; step < 4; ++step) {
    ASSERT_TRUE(first.write(XferProgress{"t", "f", step, 10, "active"}).ok());
    ASSERT_TRUE(second.write(XferProgress{"t", "f", step + 5, 10, "active"}).ok());
    // The second writer goes last in each round, so its value must stand: 5 after the first round
    // and 8 after the fourth.
    EXPECT_EQ(json::from_text<XferProgress>(read_whole_file(dir / "t.send.json").value_or(""))
                  .value_or(XferProgress{})
                  .bytes_done,
              step + 5);
  }
}

}  // namespace
}  // namespace qel::store
