#pragma once
// The signals that ask the driver to stop (SIGINT, SIGTERM, SIGHUP), taken by a thread of its
// own rather than by a handler: they are blocked in every thread and read from a signalfd, so
// stopping the daemons and removing their files happens in ordinary code, with locks and
// allocation allowed.

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "qel/base/io_error.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::scenarios {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread, which must be the only one so far (threads
  // started later inherit its mask), and starts the watcher. `on_signal` runs on the watcher,
  // once, for the first of them; later ones are taken and dropped, since the stop is under way.
  static IoResult<std::unique_ptr<StopSignals>> watch(std::function<void(int)> on_signal);
  // Ends and joins the watcher. The signals stay blocked: one that comes after this is taken by
  // nobody, and the process ends as it was going to.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals(platform::OwnedFd signals, platform::OwnedFd wake)
      : signals_(std::move(signals)), wake_(std::move(wake)) {}
  void run(const std::function<void(int)>& on_signal);

  platform::OwnedFd signals_;
  platform::OwnedFd wake_;  // an eventfd written once, at the end
  std::thread watcher_;
};

}  // namespace qel::scenarios
