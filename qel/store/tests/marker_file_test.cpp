// Touching a marker file makes it when absent and does nothing else: whatever is planted under
// its name is neither written through, nor emptied, nor waited on.

#include "qel/store/marker_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include "qel/base/read_file.hpp"
#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a read error as text in angle brackets, so a failed comparison shows the reason and cannot
// pass for the content.
std::string content(const fs::path& path) {
  auto text = read_whole_file(path);
  return text.ok() ? *text : "<" + text.error().message + ">";
}

// The two functions differ in one row: a marker with content keeps it when touched and loses it
// when emptied. A hard link to the secret succeeds with both but stays as it is, since emptying it
// would empty the secret under its other name. Symbolic links are refused with ELOOP, whether they
// lead to a file, a device or nothing.
TEST(MarkerFile, MadeWhenAbsentAndNothingElse) {
  test_support::ScratchDir dir;
  const auto secret = dir.write("secret", "keep me");
  // Kept outside the loops because the FIFO row fills it and the release callback below needs it.
  std::optional<test_support::PlantedFifo> fifo;
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
    int err;  // 0: touched
    // Afterwards an empty regular file, after touch_marker_file and after empty_marker_file.
    bool marker_after_touch;
    bool marker_after_empty;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, 0, true, true},
      {"an empty marker", [&](const fs::path& p) { dir.write(p.filename(), ""); }, 0, true, true},
      {"a marker with content", [&](const fs::path& p) { dir.write(p.filename(), "x"); }, 0, false,
       true},
      {"a second name of a secret", [&](const fs::path& p) { fs::create_hard_link(secret, p); }, 0,
       false, false},
      {"a link to a secret", [&](const fs::path& p) { fs::create_symlink(secret, p); }, ELOOP,
       false, false},
      {"a link to nothing yet", [&](const fs::path& p) { fs::create_symlink(dir / "made", p); },
       ELOOP, false, false},
      {"a FIFO", [&](const fs::path& p) { fifo.emplace(p); }, EINVAL, false, false},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, EISDIR, false, false},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, ELOOP,
       false, false},
  };
  const struct {
    const char* name;
    // Both functions share this signature, so one loop runs them, and comparing the pointer picks
    // the expected outcome.
    IoStatus (*touch)(const fs::path&, mode_t);
  } touches[] = {{"touch", touch_marker_file}, {"empty", empty_marker_file}};
  int n = 0;
  for (const auto& t : touches) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.what);
      fifo.reset();
      // Nine rows for two functions need 18 names, so no run finds what an earlier one planted.
      const fs::path path = dir / ("marker" + std::to_string(n++));
      c.plant(path);
      std::optional<IoStatus> touched;
      EXPECT_TRUE(test_support::returns_within(
          1s, [&] { touched = t.touch(path, 0600); },
          [&] {
            if (fifo) fifo->release_waiters();
          }));
      ASSERT_TRUE(touched.has_value());
      if (c.err == 0) {
        EXPECT_TRUE(touched->ok()) << touched->error().message;
      } else {
        ASSERT_FALSE(touched->ok());
        // A FIFO without a reader does not even open for writing.
        const int err = c.err == EINVAL && t.touch == empty_marker_file ? ENXIO : c.err;
        EXPECT_EQ(touched->error().sys_errno, err) << touched->error().message;
      }
      // lstat looks at the name itself. With stat a link would be judged by its target, and the
      // link to nothing would fail the call.
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      const bool marker = S_ISREG(st.st_mode) && st.st_size == 0;
      EXPECT_EQ(marker, t.touch == touch_marker_file ? c.marker_after_touch : c.marker_after_empty);
      // Checked after every run, so the row that first damages the secret is the one named in the
      // trace.
      EXPECT_EQ(content(secret), "keep me");
      // symlink_status does not follow links, so even a dangling link under this name would count
      // as made.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made"))) << "nothing made through a link";
    }
  }
}

// The umask can only take bits away, and a usual one leaves the owner's bits alone, so 0600 can be
// compared exactly.
TEST(MarkerFile, AFreshMarkerGetsTheModeAsked) {
  test_support::ScratchDir dir;
  ASSERT_TRUE(touch_marker_file(dir / "m", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace qel::store
