// Opening files beneath a root without following links, through openat2 and through the walk.

#include "qel/platform/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// Stops as soon as read gives 0 or less, so a read error ends the text just as end-of-file does
// and shows up as a mismatch in the caller's comparison.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs each TEST_P once per resolve mode. The tree has an "outside" directory beside the root, not
// beneath it, so a link that is followed out of the root would reach a real file and the test
// would notice.
class BeneathTest : public testing::TestWithParam<BeneathResolve> {
 protected:
  BeneathTest() {
    fs::create_directories(root());
    dir_.write("outside/secret.txt", "outside");
    dir_.write("root/a/b/inside.txt", "inside");
  }
  fs::path root() const { return dir_.path() / "root"; }
  BeneathRoot open_root() {
    auto r = BeneathRoot::open(root(), false, GetParam());
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  // The file at the path's components, the last one being the file's name.
  IoResult<std::string> read(const std::vector<std::string>& path) {
    BeneathRoot r = open_root();
    // The path needs at least one component, since the last is taken off as the file name. A
    // single name such as {"target"} leaves an empty list, which opens the root itself.
    std::vector<std::string> dirs(path.begin(), path.end() - 1);
    // QEL_TRY hands an error straight back, so callers see a refusal in the same result whether a
    // directory or the final file caused it.
    OwnedFd dir = QEL_TRY(r.open_dir(dirs, false));
    OwnedFd file = QEL_TRY(open_in_dir(dir.get(), path.back(), O_RDONLY));
    return read_fd(file.get());
  }

  ScratchDir dir_;
};

TEST_P(BeneathTest, PlainPathsOpenAndLinksAnywhereAlongThePathRefuse) {
  fs::create_symlink(dir_.path() / "outside", root() / "dirlink");
  fs::create_symlink(dir_.path() / "outside" / "secret.txt", root() / "a" / "filelink");
  // A chain: link to a link to the outside, and a link that stays inside the root.
  fs::create_symlink(root() / "dirlink", root() / "chain");
  fs::create_symlink("b", root() / "a" / "inner");

  EXPECT_EQ(read({"a", "b", "inside.txt"}).value_or("?"), "inside");
  for (const auto& path : std::vector<std::vector<std::string>>{
           {"dirlink", "secret.txt"},
           {"a", "filelink"},
           {"chain", "secret.txt"},
           {"a", "inner", "inside.txt"},
       }) {
    auto got = read(path);
    ASSERT_FALSE(got.ok()) << path.front();
    // The errno depends on the resolve mode and on where the link sits: the kernel gives ELOOP for
    // a link opened with O_NOFOLLOW, ENOTDIR when O_DIRECTORY is asked as well, and openat2 has
    // EXDEV for a path that leaves its root.
    EXPECT_EQ(got.error().sys_errno == ELOOP || got.error().sys_errno == ENOTDIR ||
                  got.error().sys_errno == EXDEV,
              true)
        << got.error().message;
  }
}

TEST_P(BeneathTest, ComponentsThatAreNoPlainNameAreRefusedBeforeAnySystemCall) {
  BeneathRoot r = open_root();
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would be
  // just "a", a valid name.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                 std::string("a/b"), std::string("a\0b", 3)}) {
    auto dir = r.open_dir(std::vector<std::string>{bad}, false);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().kind, IoKind::InvalidInput);
    // AT_FDCWD is a usable directory, so the kernel itself would open "." and ".." here.
    // InvalidInput therefore has to come from the check of the name.
    auto file = open_in_dir(AT_FDCWD, bad, O_RDONLY);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind, IoKind::InvalidInput);
  }
  // Only the exact names "." and ".." are special; three dots, a space or a colon make ordinary
  // Linux file names.
  EXPECT_TRUE(is_plain_component("..."));
  EXPECT_TRUE(is_plain_component("a b"));
  EXPECT_TRUE(is_plain_component("C:"));
}

TEST_P(BeneathTest, CreatingMakesMissingDirectoriesButNeverThroughALink) {
  BeneathRoot r = open_root();
  auto made = r.open_dir(std::vector<std::string>{"new", "deeper"}, true);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(fs::is_directory(root() / "new" / "deeper"));
  // The mask keeps the 0777 bits, so this demands exactly 0700 while ignoring a set-group-ID bit
  // that a parent directory may pass on.
  EXPECT_EQ(fs::status(root() / "new").permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_symlink(dir_.path() / "outside", root() / "link");
  auto through = r.open_dir(std::vector<std::string>{"link", "x"}, true);
  EXPECT_FALSE(through.ok());
  // A failed result is not enough: x could have been made through the link before the error came.
  EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "x"));
}

TEST_P(BeneathTest, RenameAndRemoveActOnTheEntryItselfNotOnWhereALinkPoints) {
  BeneathRoot r = open_root();
  OwnedFd dir = r.open_dir({}, false).value();
  fs::create_symlink(dir_.path() / "outside" / "secret.txt", root() / "target");
  {
    OwnedFd part = open_in_dir(dir.get(), "new.part", O_WRONLY | O_CREAT).value();
    ASSERT_EQ(::write(part.get(), "new", 3), 3);
  }
  // The link is a link to stat_in_dir, and renaming over it replaces the link.
  EXPECT_TRUE(S_ISLNK(stat_in_dir(dir.get(), "target")->st_mode));
  ASSERT_TRUE(rename_in_dir(dir.get(), "new.part", "target").ok());
  EXPECT_TRUE(S_ISREG(stat_in_dir(dir.get(), "target")->st_mode));
  // This read goes through the same link-refusing path, so it succeeds only if "target" is now a
  // regular file.
  EXPECT_EQ(read({"target"}).value_or("?"), "new");
  std::ifstream outside(dir_.path() / "outside" / "secret.txt");
  // Had the rename gone through the link, the file outside would now say "new".
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside");

  fs::create_symlink(dir_.path() / "outside" / "secret.txt", root() / "gone");
  ASSERT_TRUE(unlink_in_dir(dir.get(), "gone").ok());
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "secret.txt"));
  EXPECT_EQ(stat_in_dir(dir.get(), "gone").error().kind, IoKind::NotFound);
}

INSTANTIATE_TEST_SUITE_P(Resolve, BeneathTest,
                         testing::Values(BeneathResolve::Auto, BeneathResolve::Walk),
                         [](const auto& info) {
                           // The name becomes the suffix of each test. A third mode would also
                           // come out as "Walk" here and clash, because parameter names must be
                           // unique.
                           return info.param == BeneathResolve::Auto ? "Auto" : "Walk";
                         });

// Whether Auto gets openat2 depends on the kernel, so it is recorded and not asserted; the one
// firm claim is that Walk does without it.
TEST(Beneath, AutoUsesOpenat2OnThisKernel) {
  ScratchDir dir;
  auto r = BeneathRoot::open(dir.path(), false);
  ASSERT_TRUE(r.ok());
  // Informational: the suite runs the walk either way.
  RecordProperty("openat2", r->uses_openat2() ? "yes" : "no");
  auto walk = BeneathRoot::open(dir.path(), false, BeneathResolve::Walk);
  EXPECT_FALSE(walk->uses_openat2());
}

}  // namespace
}  // namespace qel::platform
