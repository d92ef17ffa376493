// The parent-side decisions of a pty start: environment, program lookup, working directory.

#include "qel/platform/pty_command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

class PtyCommandDir : public ::testing::Test {
 protected:
  // Writes a small script below the root, making parent directories as needed. Permissions are set
  // last and explicitly, so the umask has no say in whether the file is executable.
  std::string make_file(const std::string& rel, fs::perms perms) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
    return path;
  }
  test_support::ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it: members are initialised in order
  // of declaration.
  std::string root_ = scratch_.path().string();
};

TEST(PtyEnvironment, ChangesApplyInOrderOverTheInheritedEnvironment) {
  // B appears twice on purpose, to show what happens to duplicates. Without a change to B both
  // copies pass through; setting B to x rewrites the first in place and drops "B=dup".
  const std::vector<std::string> base = {"A=1", "B=2", "C=3", "B=dup"};
  const struct {
    const char* label;
    std::vector<PtyEnvChange> changes;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing", {}, base},
      {"set new", {{"D", "4"}}, {"A=1", "B=2", "C=3", "B=dup", "D=4"}},
      {"replace in place, duplicates go", {{"B", "x"}}, {"A=1", "B=x", "C=3"}},
      {"remove every copy", {{"B", std::nullopt}}, {"A=1", "C=3"}},
      {"later change wins",
       {{"A", std::nullopt}, {"A", "again"}},
       {"B=2", "C=3", "B=dup", "A=again"}},
      {"empty value kept", {{"C", ""}}, {"A=1", "B=2", "C=", "B=dup"}},
      {"prefix is not the name", {{"AB", "z"}}, {"A=1", "B=2", "C=3", "B=dup", "AB=z"}},
  };
  // In the "later change wins" row A is first removed and then set again, so it no longer has a
  // place to keep and "A=again" lands at the end, after "B=dup".
  for (const auto& c : cases) {
    EXPECT_EQ(build_child_environment(base, c.changes), c.expected) << c.label;
  }
  // With duplicates the first entry answers, so B is "2" and not "dup".
  EXPECT_EQ(find_env(base, "B"), "2");
  EXPECT_EQ(find_env(base, "A="), std::nullopt);
  // The whole name has to match: A is only the start of AB.
  EXPECT_EQ(find_env({"AB=1"}, "A"), std::nullopt);
}

TEST_F(PtyCommandDir, LooksUpBareNamesOnThePathOfTheChild) {
  const std::string first = make_file("one/tool", fs::perms::owner_all);
  const std::string second = make_file("two/tool", fs::perms::owner_all);
  const std::string plain = make_file("three/data", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root_ + "/four/tool");  // a directory is never the program

  const std::string one = root_ + "/one", two = root_ + "/two", three = root_ + "/three",
                    four = root_ + "/four";
  // Where found is set, kind is not compared and IoKind::Other merely fills the column. A program
  // with a slash comes back unchanged without a check that it exists, as "/no/such" shows. For
  // bare names, a file that is there but lacks the execute bit gives PermissionDenied, while no
  // file at all gives NotFound. The last row expects the machine to have /usr/bin/sh.
  const struct {
    const char* label;
    std::string program;
    std::optional<std::string> path;
    std::optional<std::string> found;
    IoKind kind;
  } cases[] = {
      {"first directory wins", "tool", one + ":" + two, first, IoKind::Other},
      {"skips a directory named like it", "tool", four + ":" + two, second, IoKind::Other},
      {"a path is taken as it is", "./x/y", std::nullopt, "./x/y", IoKind::Other},
      {"absolute path unchecked", "/no/such", std::nullopt, "/no/such", IoKind::Other},
      {"missing", "qel-no-such-tool", one + ":" + two, std::nullopt, IoKind::NotFound},
      {"only not executable", "data", three, std::nullopt, IoKind::PermissionDenied},
      {"empty name", "", one, std::nullopt, IoKind::InvalidInput},
      {"default path without PATH", "sh", std::nullopt, "/usr/bin/sh", IoKind::Other},
  };
  for (const auto& c : cases) {
    auto got = resolve_executable(c.program, c.path);
    if (c.found) {
      // An assertion, not an expectation: the next line dereferences the result, which needs a
      // value.
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message;
      EXPECT_EQ(*got, *c.found) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().kind, c.kind) << c.label;
    }
  }
}

TEST_F(PtyCommandDir, EmptyPathEntryMeansTheCurrentDirectory) {
  make_file("tool", fs::perms::owner_all);
  const auto old = fs::current_path();
  fs::current_path(root_);
  // "/nonexistent::" splits into one missing directory and two empty entries, and an empty entry
  // yields "./tool".
  auto got = resolve_executable("tool", std::string("/nonexistent::"));
  // Restored before the assertions, since a failed ASSERT returns at once and would leave later
  // tests running in the scratch directory.
  fs::current_path(old);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "./tool");
}

TEST_F(PtyCommandDir, WorkingDirectoryFallsBackToHomeThenToOurs) {
  const std::string home = root_ + "/home";
  fs::create_directories(home);
  // Has the execute bit, as directories usually do, so a permission check alone would take it for
  // a usable directory.
  const std::string file = make_file("file", fs::perms::owner_all);
  const std::vector<std::string> env_home = {"HOME=" + home};
  // HOME is looked up in the environment given in the row, not in that of the test process. If
  // neither directory is usable the result is none, as in the last two rows; the function does not
  // return a path that failed the check.
  const struct {
    const char* label;
    std::optional<std::string> cwd;
    std::vector<std::string> env;
    std::optional<std::string> expected;
  } cases[] = {
      {"existing cwd", root_, env_home, root_},
      {"missing cwd, HOME", root_ + "/missing", env_home, home},
      {"cwd is a file, HOME", file, env_home, home},
      {"no cwd, HOME", std::nullopt, env_home, home},
      {"HOME missing too", root_ + "/missing", {"HOME=" + root_ + "/gone"}, std::nullopt},
      {"no HOME", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_working_dir(c.cwd, c.env), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace qel::platform
