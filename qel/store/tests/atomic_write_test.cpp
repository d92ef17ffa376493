#include "qel/store/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "qel/base/read_file.hpp"
#include "qel/store/rename_retry.hpp"
#include "testing/lock_held_elsewhere.hpp"
#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

std::string slurp(const fs::path& p) {
  return read_whole_file(p).value_or("<unreadable>");
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, CreatesThenReplacesAndLeavesNoTemporary) {
  ScratchDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_atomic(target, "first").ok());
  EXPECT_EQ(slurp(target), "first");
  ASSERT_TRUE(write_atomic(target, "second, longer").ok());
  EXPECT_EQ(slurp(target), "second, longer");
  ASSERT_TRUE(write_atomic(target, "").ok());
  EXPECT_EQ(slurp(target), "");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, UnflushedReplacementIsStillWholeAndLeavesNoTemporary) {
  ScratchDir dir;
  const auto target = dir / "progress.json";
  ASSERT_TRUE(write_atomic_unflushed(target, "first", 0600).ok());
  ASSERT_TRUE(write_atomic_unflushed(target, "second, longer", 0600).ok());
  EXPECT_EQ(slurp(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "progress.json.tmp"));
}

TEST(MoveIntoPlace, ReplacesTheTargetWithTheWholeSourceAndConsumesIt) {
  ScratchDir dir;
  const auto target = dir / "artifact.bin";
  ASSERT_TRUE(write_atomic(target, "old").ok());
  // The same file system (a rename), and another one when this machine has a tmpfs apart from
  // the scratch directory (a copy through the temporary).
  std::vector<fs::path> sources = {dir / "pulled"};
  struct stat here {
  }, shm{};
  ::stat(dir.path().c_str(), &here);
  if (::stat("/dev/shm", &shm) == 0 && shm.st_dev != here.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    std::string pattern = "/dev/shm/qel-test-XXXXXX";
    if (::mkdtemp(pattern.data())) sources.push_back(fs::path(pattern) / "pulled");
  }
  for (const auto& source : sources) {
    SCOPED_TRACE(source.string());
    const std::string bytes(3 << 20, 'b');  // more than one copy buffer
    { std::ofstream(source, std::ios::binary) << bytes; }
    ::chmod(source.c_str(), 0600);
    ASSERT_TRUE(move_into_place(source, target).ok());
    EXPECT_EQ(slurp(target), bytes);
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(dir / "artifact.bin.tmp"));
    if (source.parent_path() != dir.path()) fs::remove_all(source.parent_path());
  }
  auto missing = move_into_place(dir / "absent", target);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_EQ(slurp(target), std::string(3 << 20, 'b'));
}

TEST(AtomicWrite, MissingDirectoryIsNotFoundAndCreatesNothing) {
  ScratchDir dir;
  auto status = write_atomic(dir / "absent" / "f", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(AtomicWrite, AppliesTheModeEvenOverAWiderLeftoverTemporary) {
  ScratchDir dir;
  const auto target = dir / "node.key";
  {
    std::FILE* f = std::fopen((dir / "node.key.tmp").c_str(), "w");
    std::fputs("stale leftover that is longer", f);
    std::fclose(f);
    ::chmod((dir / "node.key.tmp").c_str(), 0666);
  }
  ASSERT_TRUE(write_atomic(target, "secret", 0600).ok());
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "node.key.tmp"));
}

// A leftover temporary that another user may have opened while it was readable (wider mode,
// a second name) never receives a byte of the new content: whoever holds it reads nothing.
TEST(AtomicWrite, NoByteReachesATemporaryOthersMayHoldOpen) {
  const struct {
    const char* what;
    mode_t leftover_mode;
    bool second_name;
  } cases[] = {
      {"readable by others", 0644, false},
      {"writable by the group", 0620, false},
      {"owner-only, but with a second name", 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto target = dir / "node.key";
    const auto tmp = dir / "node.key.tmp";
    { std::ofstream(tmp) << ""; }
    ASSERT_EQ(::chmod(tmp.c_str(), c.leftover_mode), 0);
    if (c.second_name) fs::create_hard_link(tmp, dir / "spy-link");
    // Opened while it was open to others: what a reader in another account would hold.
    const int spy = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(spy, 0);

    ASSERT_TRUE(write_atomic(target, "secret", 0600).ok());
    EXPECT_EQ(slurp(target), "secret");
    EXPECT_EQ(mode_of(target), 0600u);
    char buf[16];
    EXPECT_EQ(::pread(spy, buf, sizeof buf, 0), 0) << "the held temporary stays empty";
    ::close(spy);
    if (c.second_name) {
      EXPECT_EQ(slurp(dir / "spy-link"), "");
    }
  }
}

// A leftover temporary that only the owner could ever read is reused as it is, and concurrent
// writers still take turns on it.
TEST(AtomicWrite, AnOwnerOnlyLeftoverTemporaryIsReused) {
  ScratchDir dir;
  const auto target = dir / "node.key";
  { std::ofstream(dir / "node.key.tmp") << "stale"; }
  ASSERT_EQ(::chmod((dir / "node.key.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(write_atomic(target, "secret", 0600).ok());
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "node.key.tmp"));
}

// The temporary's name is the writer's own: whatever else is found there (a link, a FIFO, a
// socket, an empty directory) is neither written through nor waited on, but taken away, and the
// write goes on, this time and every later time.
TEST(AtomicWrite, WhatIsLeftAtTheTemporaryIsReplacedNotFollowedOrWaitedOn) {
  using namespace std::chrono_literals;
  ScratchDir dir;
  ScratchDir outside;
  const auto victim = outside.write("victim", "keep me");
  std::optional<test_support::PlantedFifo> fifo;
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a link to a file elsewhere", [&](const fs::path& t) { fs::create_symlink(victim, t); }},
      {"a link to where nothing is yet",
       [&](const fs::path& t) { fs::create_symlink(outside / "made-by-us", t); }},
      {"a FIFO", [&](const fs::path& t) { fifo.emplace(t); }},
      {"an empty directory", [](const fs::path& t) { fs::create_directory(t); }},
      {"a socket",
       [](const fs::path& t) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", t.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fifo.reset();
    const auto target = dir / ("f" + std::to_string(n++));
    c.plant(atomic_temp_path(target));
    for (const char* content : {"first", "second"}) {
      std::optional<IoStatus> wrote;
      EXPECT_TRUE(test_support::returns_within(
          2s, [&] { wrote = write_atomic(target, content, 0600); },
          [&] {
            if (fifo) fifo->release_waiters();
          }));
      ASSERT_TRUE(wrote.has_value());
      ASSERT_TRUE(wrote->ok()) << wrote->error().message;
      EXPECT_EQ(slurp(target), content);
      EXPECT_EQ(mode_of(target), 0600u);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(atomic_temp_path(target))));
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made-by-us")));
  }
}

// A lock on the temporary that someone keeps for good fails the write once the wait is over,
// naming the file, instead of stalling the writer and whatever it holds meanwhile.
TEST(AtomicWrite, ATemporaryLockedElsewhereFailsTheWriteInsteadOfStallingIt) {
  using namespace std::chrono_literals;
  ScratchDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_atomic(target, "old").ok());
  test_support::LockHeldElsewhere held(atomic_temp_path(target));
  ASSERT_TRUE(held.held());
  std::optional<IoStatus> wrote;
  EXPECT_TRUE(test_support::returns_within(
      5s, [&] { wrote = write_atomic(target, "new", 0644, 50ms); }, [&] { held.release(); }));
  ASSERT_TRUE(wrote.has_value());
  ASSERT_FALSE(wrote->ok());
  EXPECT_EQ(wrote->error().kind, IoKind::TimedOut);
  EXPECT_NE(wrote->error().message.find(atomic_temp_path(target).string()), std::string::npos)
      << wrote->error().message;
  EXPECT_EQ(slurp(target), "old");

  held.release();
  ASSERT_TRUE(write_atomic(target, "new", 0644, 50ms).ok());
  EXPECT_EQ(slurp(target), "new");
}

TEST(AtomicWrite, ADirectoryWithContentAtTheTemporaryIsLeftAndFailsTheWrite) {
  ScratchDir dir;
  fs::create_directories(dir / "f.tmp" / "x");
  auto status = write_atomic(dir / "f", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(fs::exists(dir / "f.tmp" / "x"));
  EXPECT_FALSE(fs::exists(dir / "f"));
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  ScratchDir dir;
  const auto target = dir / "busy";
  fs::create_directories(target / "child");  // a non-empty directory cannot be replaced
  auto status = write_atomic(target, "x");
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  EXPECT_TRUE(fs::is_directory(target / "child"));
}

TEST(AtomicWrite, TemporaryNameTable) {
  const struct {
    fs::path target;
    fs::path tmp;
  } cases[] = {
      {"/d/info.json", "/d/info.json.tmp"}, {"rel/x", "rel/x.tmp"}, {"x", "x.tmp"},
      {"/d/sub/..", "/d/sub/epoch.tmp"},    {"/", "/epoch.tmp"},    {"/d/name\xff", "/d/epoch.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target), c.tmp) << c.target;
}

TEST(AtomicWrite, ConditionalWriteDecidesOnTheCurrentContent) {
  ScratchDir dir;
  const auto target = dir / "id";
  auto only_if_absent = [](const CurrentContent& cur) {
    return !cur.ok() && cur.error().kind == IoKind::NotFound;
  };
  EXPECT_EQ(write_atomic_if(target, "one", 0644, {}, only_if_absent).value_or(false), true);
  EXPECT_EQ(write_atomic_if(target, "two", 0644, {}, only_if_absent).value_or(true), false);
  EXPECT_EQ(slurp(target), "one");
  EXPECT_FALSE(fs::exists(dir / "id.tmp"));
  // The current content is read within the caller's bound: a larger target is an error to
  // decide on, not a read.
  int seen_errno = 0;
  auto over_bound =
      write_atomic_if(target, "three", 0644, {.max_bytes = 2}, [&](const CurrentContent& cur) {
        if (!cur.ok()) seen_errno = cur.error().sys_errno;
        return false;
      });
  EXPECT_EQ(over_bound.value_or(true), false);
  EXPECT_EQ(seen_errno, EFBIG);
  EXPECT_EQ(slurp(target), "one");
}

TEST(RenameRetry, RetriesOnlyABusyTargetAndBoundsTheAttempts) {
  const struct {
    const char* what;
    std::vector<int> errors;  // result of each attempt, in order; the last repeats
    int result;
    int attempts;
    std::vector<int> sleeps_ms;
  } cases[] = {
      {"success at once", {0}, 0, 1, {}},
      {"busy then success", {EBUSY, EBUSY, 0}, 0, 3, {2, 4}},
      {"not found is final", {ENOENT}, ENOENT, 1, {}},
      {"permission is final on Linux", {EACCES}, EACCES, 1, {}},
      {"busy forever", {EBUSY}, EBUSY, 10, {2, 4, 6, 8, 10, 12, 14, 16, 18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t calls = 0;
    std::vector<int> sleeps;
    const int result = rename_with_retry(
        [&] { return c.errors[std::min(calls++, c.errors.size() - 1)]; },
        [&](std::chrono::milliseconds ms) { sleeps.push_back(static_cast<int>(ms.count())); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(static_cast<int>(calls), c.attempts);
    EXPECT_EQ(sleeps, c.sleeps_ms);
  }
}

// A self-checking payload: a length line, then that many bytes of one repeated letter.
std::string payload(int round) {
  const size_t len = 20000 + static_cast<size_t>(round % 7) * 3001;
  return std::to_string(len) + "\n" + std::string(len, static_cast<char>('a' + round % 26));
}

bool payload_is_whole(const std::string& text) {
  const auto nl = text.find('\n');
  if (nl == std::string::npos) return false;
  const size_t len = std::stoul(text.substr(0, nl));
  if (text.size() != nl + 1 + len || len == 0) return false;
  return text.find_first_not_of(text[nl + 1], nl + 1) == std::string::npos;
}

TEST(AtomicWrite, SameTargetFromManyThreadsAlwaysEndsWhole) {
  ScratchDir dir;
  const auto target = dir / "shared";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!write_atomic(target, payload(t * 100 + i)).ok()) ++failures;
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto text = read_whole_file(target);
      if (text.ok()) {
        EXPECT_TRUE(payload_is_whole(*text));
      }
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(payload_is_whole(slurp(target)));
  EXPECT_FALSE(fs::exists(dir / "shared.tmp"));
}

// A child rewrites one file in a loop and reports each finished write on a pipe; the parent
// kills it with SIGKILL at varying points and checks that the file is always whole.
TEST(AtomicWrite, TargetSurvivesSigkillOfTheWriterWhole) {
  ScratchDir dir;
  const auto target = dir / "record";
  ASSERT_TRUE(write_atomic(target, payload(0)).ok());
  for (int round = 1; round <= 40; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      for (int i = 0;; ++i) {
        if (!write_atomic(target, payload(round * 1000 + i)).ok()) ::_exit(2);
        const char done = 1;
        if (::write(pipe_fds[1], &done, 1) != 1) ::_exit(3);
      }
    }
    ::close(pipe_fds[1]);
    char done;
    for (int seen = 0; seen < round % 3 + 1; ++seen) ASSERT_EQ(::read(pipe_fds[0], &done, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
    ASSERT_TRUE(payload_is_whole(slurp(target))) << "round " << round;
  }
  // A temporary left by a killed writer is simply taken over by the next one.
  ASSERT_TRUE(write_atomic(target, payload(7)).ok());
  EXPECT_EQ(slurp(target), payload(7));
}

}  // namespace
}  // namespace qel::store
