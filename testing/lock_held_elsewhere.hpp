#pragma once
// A file lock that another process holds: a forked child opens (or creates) the file, takes an
// exclusive flock on it and keeps it until the test lets go, as a stuck tool or a child that
// inherited the descriptor would.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace qel::test_support {

class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const std::filesystem::path& path) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);  // so that the read below ends when the test closes its end
      ::close(from_child[0]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
      char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'L' : 'E';
      (void)!::write(from_child[1], &byte, 1);
      (void)!::read(to_child[0], &byte, 1);  // until the test lets go, or ends
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    release_fd_ = to_child[1];
    char byte = 0;
    held_ = pid_ > 0 && ::read(from_child[0], &byte, 1) == 1 && byte == 'L';
    ::close(from_child[0]);
  }
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;
  ~LockHeldElsewhere() { release(); }

  // Whether the child took the lock.
  bool held() const { return held_; }

  // The child lets go of the lock and ends.
  void release() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace qel::test_support
