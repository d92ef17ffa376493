/*
 * Checks that a lock file excludes other handles, threads and processes, and that its contents and
 * existence survive locking. acquire waits for the present holder, while try_acquire answers with
 * a good but empty result when the lock is taken, so "busy" and "failed" stay distinct. The
 * concurrent tests take the lock many times over or pass single bytes through pipes, so they do
 * not depend on sleeps.
 */
#include "qel/platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

using test_support::ScratchDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileLock, CreatesMissingFileAndNeverTruncatesExistingOne) {
  ScratchDir dir;
  auto fresh = FileLock::acquire(dir / ".info.lock");
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / ".info.lock"));
  fresh->release();
  EXPECT_TRUE(std::filesystem::exists(dir / ".info.lock")) << "the lock file stays in place";

  std::ofstream(dir / "kept") << "content";
  auto kept = FileLock::acquire(dir / "kept");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(read_file(dir / "kept"), "content");
}

TEST(FileLock, AFifoIsNoLockFileAndIsNotWaitedOn) {
  using namespace std::chrono_literals;
  ScratchDir dir;
  test_support::PlantedFifo fifo(dir / ".info.lock");
  // Both start as true so that the checks below fail if the calls never get to store a result.
  bool locked = true;
  bool tried = true;
  // Opening one end of a FIFO can block until the other end is opened, so both calls run under a
  // time limit.
  EXPECT_TRUE(test_support::returns_within(
      1s,
      [&] {
        locked = FileLock::acquire(fifo.path()).ok();
        tried = FileLock::try_acquire(fifo.path()).ok();
      },
      [&] { fifo.release_waiters(); }));
  EXPECT_FALSE(locked);
  EXPECT_FALSE(tried);
}

TEST(FileLock, MissingDirectoryIsNotFound) {
  ScratchDir dir;
  auto lock = FileLock::acquire(dir / "absent" / ".info.lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().kind, IoKind::NotFound);
  auto attempt = FileLock::try_acquire(dir / "absent" / ".info.lock");
  ASSERT_FALSE(attempt.ok());
  EXPECT_EQ(attempt.error().kind, IoKind::NotFound);
}

TEST(FileLock, TryAcquireSeesHolderUntilReleaseMoveKeepsTheLock) {
  ScratchDir dir;
  auto path = dir / "lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first.ok());
  FileLock moved = std::move(*first);
  EXPECT_TRUE(moved.held());

  // The holder is this very process, so the lock has to belong to the open handle and not to the
  // process, as classic POSIX record locks do.
  auto while_held = FileLock::try_acquire(path);
  ASSERT_TRUE(while_held.ok());
  EXPECT_FALSE(while_held->has_value());

  moved.release();
  auto after = FileLock::try_acquire(path);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->has_value());
}

TEST(FileLock, ThreadsOfOneProcessExcludeEachOther) {
  ScratchDir dir;
  auto path = dir / "lock";
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  int counter = 0;  // deliberately unsynchronised: only the file lock protects it

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lock = FileLock::acquire(path);
        if (!lock.ok()) {
          ++failures;
          return;
        }
        // exchange returns the old value, so true means another thread was between taking the lock
        // and letting it go.
        if (inside.exchange(true)) ++overlaps;
        int seen = counter;
        // Yielding between the read and the write of counter invites another thread in, so a lock
        // that does not exclude would lose updates.
        std::this_thread::yield();
        counter = seen + 1;
        // Cleared while the lock is still held, which ends with this iteration; clearing it later
        // would let the next holder count a false overlap.
        inside = false;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(overlaps, 0);
  // 4 threads times 200 rounds; a lost update would leave less.
  EXPECT_EQ(counter, 800);
}

TEST(FileLock, ProcessesExcludeEachOther) {
  ScratchDir dir;
  auto path = dir / "lock";
  // from_child reports that the child has its lock, and to_child tells it to let go.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FileLock::acquire(path);
    // A failure is reported as 'E', so the parent gets an answer instead of blocking on its read.
    char byte = lock.ok() ? 'L' : 'E';
    (void)!write(from_child[1], &byte, 1);
    (void)!read(to_child[0], &byte, 1);  // hold until the parent says so
    // _exit runs no destructors, so the lock goes when the kernel closes the child's descriptors,
    // as it would after a crash.
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(from_child[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'L');

  auto while_child_holds = FileLock::try_acquire(path);
  ASSERT_TRUE(while_child_holds.ok());
  EXPECT_FALSE(while_child_holds->has_value());

  std::atomic<bool> acquired{false};
  // The waiter may reach acquire before or after the child lets go; either way it must end up with
  // the lock.
  std::thread waiter([&] {
    auto lock = FileLock::acquire(path);
    acquired = lock.ok();
  });
  ASSERT_EQ(write(to_child[1], "r", 1), 1);
  waiter.join();  // returns only because the child let go
  EXPECT_TRUE(acquired);

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
}

}  // namespace
}  // namespace qel::platform
