#pragma once
// Traffic like a broker's to its viewers, with no broker: each flow writes one frame over and
// over, at a set rate, into a pipe that a `cat` of its own reads and drops. A pipe read in
// 128 KiB gulps costs less than a viewer's socket, so this is the least copying that giving
// each viewer a stream of its own can load the machine with.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/platform/child_process.hpp"

namespace qel::bench {

class PacedTraffic {
 public:
  PacedTraffic(int flows, double bytes_per_second, std::string frame) : frame_(std::move(frame)) {
    for (int i = 0; i < flows; ++i) {
      platform::ProcessSpec spec;
      spec.argv = {"cat"};
      spec.stdin_mode = platform::StdioMode::Pipe;
      auto child = platform::ChildProcess::spawn(spec);
      if (!child) continue;
      sinks_.push_back(std::make_unique<platform::ChildProcess>(std::move(*child)));
      const int fd = sinks_.back()->stdin_pipe().get();
      writers_.emplace_back([this, fd, bytes_per_second] { write_paced(fd, bytes_per_second); });
    }
  }
  ~PacedTraffic() {
    stop_.store(true);
    for (auto& w : writers_) w.join();
    for (auto& s : sinks_) {
      s->stdin_pipe().reset();  // end of input: cat exits
      (void)s->wait();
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
      if (::write(fd, frame_.data(), frame_.size()) != static_cast<ssize_t>(frame_.size())) return;
      sent += static_cast<double>(frame_.size());
    }
  }

  const std::string frame_;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<platform::ChildProcess>> sinks_;
  std::vector<std::thread> writers_;
};

}  // namespace qel::bench
