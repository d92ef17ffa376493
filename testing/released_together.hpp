#pragma once
// Child processes forked by a test to race for something, round after round. In each round
// they start one piece of work at the same moment and report one byte each; a child keeps what
// the work left it holding until every child has reported, then closes all those descriptors
// with no other clean-up, as a crashed process would.
//
// Forking is only sound from a test process that runs no other threads at that moment.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace qel::test_support {

class ReleasedTogether {
 public:
  // Forks `count` children that run `work` once in every round.
  ReleasedTogether(int count, const std::function<char()>& work) {
    if (!go_.ok() || !report_.ok() || !done_.ok() || !ack_.ok()) return;
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) break;
      if (pid == 0) run_child(work);
      children_.push_back(pid);
    }
    report_.close_write();
    ack_.close_write();
  }
  ReleasedTogether(const ReleasedTogether&) = delete;
  ReleasedTogether& operator=(const ReleasedTogether&) = delete;
  ~ReleasedTogether() { end(); }

  int started() const { return static_cast<int>(children_.size()); }

  // Releases every child into the work at once. Returns the bytes they reported, in the order
  // they came, once each child has let go of what the work left it; shorter than started() when
  // a child died.
  std::string round() {
    const std::string go(children_.size(), 'g');
    if (!write_all(go_.write_end, go)) return {};
    std::string outcomes = read_n(report_.read_end, children_.size());
    write_all(done_.write_end, go);
    read_n(ack_.read_end, children_.size());
    return outcomes;
  }

  // Lets the children end and waits until they have.
  void end() {
    go_.close_write();
    done_.close_write();
    for (pid_t pid : children_) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    children_.clear();
  }

 private:
  struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) == 0) {
        read_end = fds[0];
        write_end = fds[1];
      }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
      close_write();
      if (read_end >= 0) ::close(read_end);
    }
    bool ok() const { return read_end >= 0; }
    void close_write() {
      if (write_end >= 0) ::close(write_end);
      write_end = -1;
    }
  };

  static bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::string read_n(int fd, std::size_t n) {
    std::string out;
    while (out.size() < n) {
      char c = 0;
      const ssize_t got = ::read(fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out += c;
    }
    return out;
  }

  static bool read_one(int fd) { return read_n(fd, 1).size() == 1; }

  // Closes every descriptor above the standard three but the ones the child still needs.
  static void close_all_but(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
      if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
      from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0u, 0);
  }

  [[noreturn]] void run_child(const std::function<char()>& work) {
    // Only the test's copies of these ends decide when the reads below return.
    ::close(go_.write_end);
    ::close(done_.write_end);
    ::close(report_.read_end);
    ::close(ack_.read_end);
    const std::vector<int> keep = {go_.read_end, done_.read_end, report_.write_end, ack_.write_end};
    close_all_but(keep);
    while (read_one(go_.read_end)) {
      if (!write_all(report_.write_end, std::string(1, work()))) break;
      if (!read_one(done_.read_end)) break;
      close_all_but(keep);
      if (!write_all(ack_.write_end, ".")) break;
    }
    ::_exit(0);
  }

  Pipe go_, report_, done_, ack_;
  std::vector<pid_t> children_;
};

}  // namespace qel::test_support
