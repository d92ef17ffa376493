/*
 * Checks how a program name becomes a path and then a command, using small directory trees built
 * afresh for each fixture test. Same-named files with different modes in two directories show
 * which one the search took. The `BuildCommand` tests use the machine's own `sh` instead.
 */
#include "qel/term/program_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/scratch_dir.hpp"

namespace qel::term {
namespace {

namespace fs = std::filesystem;

class ProgramResolution : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "b" / "tooldir");
  }

  std::string file(const std::string& rel, bool exec) {
    // The parent directory has to exist already: a stream that can't open its file drops the text
    // without an error.
    fs::path p = root_ / rel;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), exec ? 0755 : 0644);
    return p.string();
  }
  std::vector<std::string> dirs() { return {(root_ / "a").string(), (root_ / "b").string()}; }

  // Declared before `root_`, whose initialiser reads it: members are initialised in declaration
  // order.
  test_support::ScratchDir scratch_;
  fs::path root_ = scratch_.path();
};

TEST_F(ProgramResolution, BareNamesSearchPathInOrderAndSkipNonExecutables) {
  file("a/tool", false);
  std::string b_tool = file("b/tool", true);
  std::string a_run = file("a/run", true);
  file("b/run", true);

  // `a` is searched first, but its `tool` has mode 0644, so `b` supplies it; `run` is executable
  // in both and the first wins.
  EXPECT_EQ(resolve_program("tool", dirs()), ResolvedProgram(Executable{b_tool}));
  EXPECT_EQ(resolve_program("run", dirs()), ResolvedProgram(Executable{a_run}));
  // A directory is no program.
  EXPECT_EQ(resolve_program("tooldir", dirs()), ResolvedProgram(Unresolved{}));
  EXPECT_EQ(resolve_program("missing", dirs()), ResolvedProgram(Unresolved{}));
  EXPECT_EQ(resolve_program("", dirs()), ResolvedProgram(Unresolved{}));
}

TEST_F(ProgramResolution, TextsWithADirectoryAreUsedAsTheyStand) {
  std::string script = file("a/deploy.sh", true);
  EXPECT_EQ(resolve_program(script, {}), ResolvedProgram(Executable{script}));
  EXPECT_EQ(resolve_program((root_ / "a" / "nothing").string(), dirs()),
            ResolvedProgram(Unresolved{}));
}

TEST(PathDirs, SplitsAtColonsWithEmptyEntriesAsTheCurrentDirectory) {
  struct Case {
    std::optional<std::string> path;
    std::vector<std::string> dirs;
  };
  // Unset gives no directories, while an empty text is one empty entry and gives `.`; in
  // `/bin::/x:` the gap and the trailing colon each give one too.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {"."}},
      {"/bin:/usr/bin", {"/bin", "/usr/bin"}},
      {"/bin::/x:", {"/bin", ".", "/x", "."}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_dirs(c.path), c.dirs) << c.path.value_or("<unset>");
}

TEST(BuildCommand, UnresolvedTextsPassUnchangedWithoutLeadingArguments) {
  EXPECT_EQ(build_command("qel-no-such-program-anywhere"),
            (BuiltCommand{"qel-no-such-program-anywhere", {}}));
  auto sh = build_command("sh");
  EXPECT_EQ(sh.program.back(), 'h');
  EXPECT_NE(sh.program.find('/'), std::string::npos);
  EXPECT_TRUE(sh.leading_args.empty());
}

TEST(BuildCommand, AGivenPathIsSearchedInsteadOfTheEnvironments) {
  // Null means nothing to search here; falling back to the environment would turn `sh` into a full
  // path, as in the test above.
  EXPECT_EQ(build_command("sh", std::nullopt), (BuiltCommand{"sh", {}}));
  EXPECT_EQ(build_command("sh", std::string("/qel-no-such-dir")), (BuiltCommand{"sh", {}}));
}

}  // namespace
}  // namespace qel::term
