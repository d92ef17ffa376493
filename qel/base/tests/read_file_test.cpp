// Reading the daemon's own files: only regular files are read, a planted FIFO or device is
// refused at once, links are followed only where the caller allows them, and a bound is checked
// from the file's size before anything is read.

#include "qel/base/read_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>

#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scratch_dir.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bound no file size can exceed, for cases where the link rule or the kind of file has to decide
// the outcome.
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

// Each row plants something at a fresh path, reads it under a bound and states either the content
// or the errno.
TEST(ReadRegularFile, WhatIsReadAndWhatIsRefused) {
  test_support::ScratchDir dir;
  const auto target = dir.write("target", "abc");
  // Kept outside the table because the FIFO must outlive the callback that plants it, and the loop
  // needs it afterwards to free a blocked reader.
  std::optional<test_support::PlantedFifo> fifo;
  // The bound is inclusive: three bytes under {3} are read and four are refused, and an empty file
  // passes a bound of 0. A link to a device is refused although links are followed, so the kind is
  // judged on what the link leads to.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
    FileReadBound bound;
    std::optional<std::string> content;  // none: refused with `err`
    int err;
  } cases[] = {
      {"a file within its bound",
       [&](const fs::path& p) { fs::copy_file(target, p); },
       {3},
       "abc",
       0},
      {"an empty file", [&](const fs::path& p) { dir.write(p.filename(), ""); }, {0}, "", 0},
      {"a file one byte over its bound",
       [&](const fs::path& p) { dir.write(p.filename(), "abcd"); },
       {3},
       std::nullopt,
       EFBIG},
      {"a link, followed",
       [&](const fs::path& p) { fs::create_symlink(target, p); },
       {kUnbounded, FileLinks::Follow},
       "abc",
       0},
      {"a link, refused",
       [&](const fs::path& p) { fs::create_symlink(target, p); },
       {kUnbounded, FileLinks::Refuse},
       std::nullopt,
       ELOOP},
      {"a link to nothing",
       [&](const fs::path& p) { fs::create_symlink(dir / "none", p); },
       {kUnbounded, FileLinks::Follow},
       std::nullopt,
       ENOENT},
      {"nothing", [](const fs::path&) {}, {}, std::nullopt, ENOENT},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, {}, std::nullopt, EISDIR},
      {"a FIFO", [&](const fs::path& p) { fifo.emplace(p); }, {}, std::nullopt, EINVAL},
      {"a device, through a link",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       {kUnbounded, FileLinks::Follow},
       std::nullopt,
       EINVAL},
      // A gigabyte of holes: refused from its size, not after reading it.
      {"a huge file",
       [&](const fs::path& p) {
         // Two real bytes stretched to 1 << 30, or 1,073,741,824, against a bound of 65,536.
         dir.write(p.filename(), "{}");
         fs::resize_file(p, 1ull << 30);
       },
       {64 * 1024},
       std::nullopt,
       EFBIG},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the FIFO of an earlier row, so that the release callback below acts only on one
    // planted by the current row.
    fifo.reset();
    // What a row plants stays in the directory, so each needs its own name; create_symlink and
    // copy_file would fail on an existing one.
    const fs::path path = dir / ("case" + std::to_string(n++));
    c.plant(path);
    std::optional<IoResult<std::string>> read;
    // Opening a FIFO for reading normally blocks until a writer comes, so the read runs under a
    // one-second limit. Without it, a regression would hang the whole run instead of failing this
    // row.
    EXPECT_TRUE(test_support::returns_within(
        1s, [&] { read = read_regular_file(path, c.bound); },
        [&] {
          if (fifo) fifo->release_waiters();
        }));
    ASSERT_TRUE(read.has_value());
    if (c.content) {
      ASSERT_TRUE(read->ok()) << read->error().message;
      // Two layers to unwrap: the optional that says the call finished, then the result that holds
      // the text.
      EXPECT_EQ(**read, *c.content);
    } else {
      ASSERT_FALSE(read->ok());
      EXPECT_EQ(read->error().sys_errno, c.err) << read->error().message;
      // A file over its bound is reported by kind as well as by errno, so callers can tell it
      // apart either way.
      if (c.err == EFBIG) {
        EXPECT_EQ(read->error().kind, IoKind::InvalidData);
      }
    }
  }
}

TEST(ReadRegularFile, TheWholeFileReaderFollowsLinksAndWaitsOnNothing) {
  test_support::ScratchDir dir;
  const auto target = dir.write("target", std::string(100'000, 'x'));
  fs::create_symlink(target, dir / "link");
  // A failed read becomes an empty string and shows up as a mismatch, so no separate check is
  // needed before the value is used.
  EXPECT_EQ(read_whole_file(dir / "link").value_or(""), std::string(100'000, 'x'));

  test_support::PlantedFifo fifo(dir / "fifo");
  std::optional<IoResult<std::string>> read;
  EXPECT_TRUE(test_support::returns_within(
      1s, [&] { read = read_whole_file(fifo.path()); }, [&] { fifo.release_waiters(); }));
  // Tests the optional first: if the call did not finish, there is no result to ask for an error.
  ASSERT_TRUE(read && !read->ok());
  EXPECT_EQ(read->error().sys_errno, EINVAL);
}

TEST(ReadRegularFile, AnOpenedFileTellsItsSize) {
  test_support::ScratchDir dir;
  const auto target = dir.write("target", "12345");
  auto opened = open_regular_file(target, FileLinks::Refuse);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // The size comes with the open descriptor, so a caller can compare it with a limit before
  // reading.
  EXPECT_EQ(opened->size, 5u);
  char buf[8];
  // The buffer is larger than the file, so 5 shows that the descriptor still stands at the first
  // byte. The caller owns it and has to close it.
  EXPECT_EQ(::read(opened->fd, buf, sizeof buf), 5);
  ::close(opened->fd);
}

}  // namespace
}  // namespace qel
