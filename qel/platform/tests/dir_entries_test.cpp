/*
 * Lists a scratch directory through DirEntries and checks that only its top-level names come out,
 * and that a missing path or a plain file cannot be opened.
 */
#include "qel/platform/dir_entries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

TEST(DirEntries, GivesEveryNameOnceWithoutTheDotEntriesThenEnds) {
  test_support::ScratchDir dir;
  dir.write("one", "1");
  dir.write("two/inner", "2");
  auto entries = DirEntries::open(dir.path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  // The loop ends on the empty optional; a read error arrives as a step of its own.
  while (auto step = entries->next()) {
    ASSERT_TRUE(step->ok()) << step->error().message;
    names.push_back(**step);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  // Asking again after the end still gives none.
  EXPECT_FALSE(entries->next().has_value());
}

TEST(DirEntries, ADirectoryThatCannotBeOpenedIsAnError) {
  test_support::ScratchDir dir;
  dir.write("file", "x");
  EXPECT_EQ(DirEntries::open(dir / "absent").error().kind, IoKind::NotFound);
  EXPECT_FALSE(DirEntries::open(dir / "file").ok());
}

}  // namespace
}  // namespace qel::platform
