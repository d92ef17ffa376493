#pragma once
// Traffic like a broker's to its viewers, with no broker: each flow writes one frame over and
// over, at a set rate, into a local stream socket that a child process of its own reads in
// 64 KiB gulps and drops. It is the copying that giving each subscriber a stream of its own
// costs the machine, with no encoding, no parsing and no broker.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qel::bench {

class PacedTraffic {
 public:
  PacedTraffic(int flows, double bytes_per_second, std::string frame) : frame_(std::move(frame)) {
    for (int i = 0; i < flows; ++i) {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) continue;
      const pid_t sink = ::fork();
      if (sink == 0) {
        // Only calls that are safe in the child of a threaded process. It keeps no descriptor
        // but its own end: a copy of another flow's writing end would keep that flow open.
        static char buf[64 << 10];
        ::dup2(ends[1], 0);
        ::close_range(3, ~0U, 0);
        while (::read(0, buf, sizeof buf) > 0) {
        }
        ::_exit(0);
      }
      ::close(ends[1]);
      if (sink < 0) {
        ::close(ends[0]);
        continue;
      }
      sinks_.push_back({sink, ends[0]});
      writers_.emplace_back(
          [this, fd = ends[0], bytes_per_second] { write_paced(fd, bytes_per_second); });
    }
  }
  ~PacedTraffic() {
    stop_.store(true);
    for (auto& w : writers_) w.join();
    for (const Sink& s : sinks_) {
      ::close(s.fd);  // end of stream: the child exits
      ::waitpid(s.pid, nullptr, 0);
    }
  }
  PacedTraffic(const PacedTraffic&) = delete;
  PacedTraffic& operator=(const PacedTraffic&) = delete;

  // Whether every flow started; a run without all of them measures less load than it claims.
  bool complete(int flows) const { return static_cast<int>(writers_.size()) == flows; }

 private:
  // Writes ahead of the pace in bursts and sleeps off the rest, as a forwarder writes batches.
  void write_paced(int fd, double bytes_per_second) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    double sent = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const double due =
          bytes_per_second * std::chrono::duration<double>(Clock::now() - t0).count();
      if (sent >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (::send(fd, frame_.data(), frame_.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(frame_.size()))
        return;
      sent += static_cast<double>(frame_.size());
    }
  }

  const std::string frame_;
  std::atomic<bool> stop_{false};
  struct Sink {
    pid_t pid;
    int fd;
  };
  std::vector<Sink> sinks_;
  std::vector<std::thread> writers_;
};

}  // namespace qel::bench
