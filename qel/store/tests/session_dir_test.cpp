/*
 * Checks how a session's name alone decides its kind and its directory, and which names are
 * refused before they become paths. Worker and psyche sessions nest below a parent that is given
 * or cut from the name; plain ones sit directly under the base. The path tests only compare text,
 * while the listing test builds a real tree.
 */
#include "qel/store/session_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "qel/store/data_home.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;

TEST(SessionDir, KindAndNestingTable) {
  // A worker needs a non-empty stem, then -w and digits to the end, so -w2 and build-w2x are
  // plain. Just the last suffix is cut: a-w1-w2 goes under a-w1, which is not itself nested under
  // a. A given parent replaces the derived one, so build-w2 with parent p lands in
  // p/nested/build-w2.
  const struct {
    const char* name;
    std::optional<std::string> parent;
    SessionKind kind;
    const char* dir;  // relative to the base
  } cases[] = {
      {"build-w2", std::nullopt, SessionKind::Worker, "build/nested/build-w2"},
      {"a-w1-w2", std::nullopt, SessionKind::Worker, "a-w1/nested/a-w1-w2"},
      {"-w2", std::nullopt, SessionKind::Plain, "-w2"},
      {"build-w", std::nullopt, SessionKind::Plain, "build-w"},
      {"build-w2x", std::nullopt, SessionKind::Plain, "build-w2x"},
      {"build-w-2", std::nullopt, SessionKind::Plain, "build-w-2"},
      {"x-psyche", std::nullopt, SessionKind::Psyche, "x/nested/x-psyche"},
      {"-psyche", std::nullopt, SessionKind::Plain, "-psyche"},
      {"x-psyche-2", std::nullopt, SessionKind::Plain, "x-psyche-2"},
      {"x-psyche-w1", std::nullopt, SessionKind::Worker, "x-psyche/nested/x-psyche-w1"},
      {"plain", std::string("p"), SessionKind::Plain, "plain"},
      {"build-w2", std::string("p"), SessionKind::Worker, "p/nested/build-w2"},
      {"ビルド-w3", std::nullopt, SessionKind::Worker, "ビルド/nested/ビルド-w3"},
  };
  const fs::path base = "/o";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_kind(c.name), c.kind);
    EXPECT_EQ(nest_path(base, c.name, c.parent), base / c.dir);
  }
}

TEST(SessionDir, NamesThatWouldLeaveTheOwleryAreRefused) {
  const struct {
    const char* name;
    std::optional<std::string> parent;
    bool ok;
  } cases[] = {
      {"build-w2", std::nullopt, true},
      {"x-psyche", std::nullopt, true},
      {"..", std::nullopt, false},
      {".", std::nullopt, false},
      {"", std::nullopt, false},
      {"a/b", std::nullopt, false},
      {"..-w1", std::nullopt, false},        // derives the parent ".."
      {".-psyche", std::nullopt, false},     // derives the parent "."
      {"../x-psyche", std::nullopt, false},  // not one component itself
      {"ok-w1", std::string(".."), false},   // explicit parent escapes
      {"ok-w1", std::string("a/b"), false},  // explicit parent is two components
      {"plain", std::string(".."), true},    // a plain name ignores the parent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_session_name(c.name, c.parent).ok(), c.ok);
  }
  // The length is given so that the NUL byte reaches the check; otherwise it would see just "a".
  EXPECT_FALSE(check_session_name(std::string_view("a\0b", 3)).ok());
  // The message must name the derived parent, since that is the part at fault and the caller never
  // typed it.
  EXPECT_NE(check_session_name("..-w1").error().find("parent `..`"), std::string::npos);
}

TEST(SessionDir, ShellDirsAreNeverNested) {
  // nest_path would put a-w1 at a/nested/a-w1, but its shells stay directly under /o/a-w1.
  EXPECT_EQ(shell_dir("/o", "a-w1", "s"), fs::path("/o/a-w1/shells/s"));
  EXPECT_EQ(shells_dir("/o", "x-psyche"), fs::path("/o/x-psyche/shells"));
}

TEST(SessionDir, SessionPathsLieUnderTheOwleryOfTheCurrentHome) {
  // The variable must be set before the home is looked up on the next line, or the paths would
  // start from the real one.
  test_support::ScopedEnv home("QEL_HOME", "/h");
  const fs::path owlery = DataHome::of_process().owlery_dir();
  EXPECT_EQ(session_dir(owlery, "build-w2"), fs::path("/h/owlery/build/nested/build-w2"));
  EXPECT_EQ(session_info_path(owlery, "s"), fs::path("/h/owlery/s/info.json"));
  EXPECT_EQ(ready_marker_path(owlery, "s"), fs::path("/h/owlery/s/ready"));
  EXPECT_EQ(more_done_marker_path(owlery, "s"), fs::path("/h/owlery/s/.more-done"));
}

TEST(SessionDir, ListingKeepsOnlyDirectoriesWithARegularInfoJson) {
  test_support::ScratchDir owlery;
  // The stream is a temporary, so the file is written and closed before the call returns and the
  // listing sees it complete.
  auto touch = [](const fs::path& p) { std::ofstream(p) << "{}"; };
  fs::create_directories(owlery / "alive");
  touch(owlery / "alive" / "info.json");
  // From here on each entry breaks one condition: no info.json, an info.json that is a directory,
  // a plain file, and a link to a good session. The nested worker has a good record, but the
  // listing looks at the top level only.
  fs::create_directories(owlery / "no-record");
  fs::create_directories(owlery / "dir-record" / "info.json");
  touch(owlery / "plain-file");
  fs::create_directory_symlink(owlery / "alive", owlery / "link-to-alive");
  fs::create_directories(owlery / "alive" / "nested" / "alive-w1");
  touch(owlery / "alive" / "nested" / "alive-w1" / "info.json");

  EXPECT_EQ(list_session_names(owlery.path()), std::vector<std::string>{"alive"});
  // A missing directory reads as no sessions, not as an error.
  EXPECT_TRUE(list_session_names(owlery / "missing").empty());
}

}  // namespace
}  // namespace qel::store
