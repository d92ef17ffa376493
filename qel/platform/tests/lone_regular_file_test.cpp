// Telling a file that only one directory entry names from one hard-linked elsewhere, by its
// descriptor.

#include "qel/platform/lone_regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "qel/platform/owned_fd.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

// Checks by descriptor that a regular file with one link is accepted and its stat returned, while
// other files are refused with an exact message. Each case opens a scratch path read-only, and the
// owning handle must outlive the call that takes its raw descriptor.
OwnedFd open_read(const fs::path& path) {
  return OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(LoneRegularFile, OnlyARegularFileWithOneLinkPasses) {
  test_support::ScratchDir dir;
  const fs::path lone = dir.write("lone", "abc");
  const fs::path linked = dir.write("linked", "abc");
  // The second name raises the link count of the file itself to 2, so opening it by either name is
  // refused.
  fs::create_hard_link(linked, dir.path() / "other-name");
  const fs::path removed = dir.write("removed", "abc");
  fs::create_directories(dir.path() / "sub");

  // The temporary handle lives to the end of this full expression, so the descriptor is still open
  // during the call.
  auto ok = stat_lone_regular_file(open_read(lone).get(), "lone");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->st_size, 3);

  const struct {
    fs::path path;
    bool remove_first;
    std::string message;
  } refused[] = {
      {linked, false, "f has 2 hard links"},
      {removed, true, "f has 0 hard links"},
      {dir.path() / "sub", false, "f is not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path.filename().string());
    const OwnedFd fd = open_read(c.path);
    ASSERT_TRUE(fd.valid());
    // Must follow the open: the descriptor keeps the unlinked file alive with a link count of 0.
    if (c.remove_first) fs::remove(c.path);
    auto result = stat_lone_regular_file(fd.get(), "f");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(result.error().message, c.message);
  }
  // A descriptor that is not open fails as the system says.
  EXPECT_EQ(stat_lone_regular_file(-1, "f").error().sys_errno, EBADF);
}

}  // namespace
}  // namespace qel::platform
