// A lock that one process holds as a whole: other processes are refused while any holder here
// lives, holders here share it, and what is left at its name blocks nobody.

#include "qel/platform/process_file_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

// Another process that tries the lock when told, and says whether it got it. Made before this
// process holds anything, so that it shares nothing of ours.
class OtherProcess {
 public:
  explicit OtherProcess(fs::path path) {
    if (::pipe(ask_) != 0 || ::pipe(answer_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ask_[1]);
      ::close(answer_[0]);
      char byte = 0;
      while (::read(ask_[0], &byte, 1) == 1) {
        {
          auto lock = ProcessFileLock::take(path);  // let go again before answering
          byte = lock ? 'Y' : lock.error().kind == IoKind::WouldBlock ? 'N' : 'E';
        }
        (void)!::write(answer_[1], &byte, 1);
      }
      ::_exit(0);
    }
    ::close(ask_[0]);
    ::close(answer_[1]);
  }
  ~OtherProcess() {
    ::close(ask_[1]);
    ::close(answer_[0]);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // 'Y' taken (and let go again), 'N' held by another process, 'E' another error.
  char try_lock() {
    char byte = '?';
    if (::write(ask_[1], &byte, 1) != 1 || ::read(answer_[0], &byte, 1) != 1) return '?';
    return byte;
  }

 private:
  pid_t pid_ = -1;
  int ask_[2] = {-1, -1};
  int answer_[2] = {-1, -1};
};

TEST(ProcessFileLock, HoldersOfOneProcessShareItAndOthersWaitForTheLast) {
  test_support::ScratchDir dir;
  const fs::path path = dir / ".daemon.lock";
  OtherProcess other(path);
  EXPECT_EQ(other.try_lock(), 'Y') << "free";

  auto first = ProcessFileLock::take(path);
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = ProcessFileLock::take(path);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(other.try_lock(), 'N');
  first->release();
  EXPECT_EQ(other.try_lock(), 'N') << "the second holder still holds it";
  second->release();
  EXPECT_EQ(other.try_lock(), 'Y');
  EXPECT_TRUE(fs::exists(path)) << "the lock file stays, so lockers meet on one file";
}

TEST(ProcessFileLock, AProcessKilledHoldingItHoldsNothing) {
  test_support::ScratchDir dir;
  const fs::path path = dir / ".daemon.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = ProcessFileLock::take(path);
    const char byte = lock ? 'Y' : 'N';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'Y');
  auto refused = ProcessFileLock::take(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoKind::WouldBlock);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  ::close(ready[1]);
  auto successor = ProcessFileLock::take(path);
  EXPECT_TRUE(successor.ok()) << successor.error().message;
}

// A link or a FIFO at the name is no lock file: refused at once, never followed or waited on.
TEST(ProcessFileLock, ALinkOrAFifoAtTheNameIsRefusedAtOnce) {
  using namespace std::chrono_literals;
  test_support::ScratchDir dir;
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  auto linked = ProcessFileLock::take(dir / "link.lock");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().kind, IoKind::InvalidInput);
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "the link was not followed";

  test_support::PlantedFifo fifo(dir / "fifo.lock");
  bool taken = true;
  EXPECT_TRUE(test_support::returns_within(
      1s, [&] { taken = ProcessFileLock::take(fifo.path()).ok(); },
      [&] { fifo.release_waiters(); }));
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace qel::platform
