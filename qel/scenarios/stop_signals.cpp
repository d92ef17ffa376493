/*
 * Blocks the stop signals, reads them from a signalfd on a separate thread and passes the first to
 * a callback. The thread polls that descriptor together with an eventfd, which the destructor
 * writes to end the loop before joining.
 */
#include "qel/scenarios/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qel::scenarios {

IoResult<std::unique_ptr<StopSignals>> StopSignals::watch(std::function<void(int)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocking comes before the signalfd, so a signal in between stays pending instead of taking its
  // default action. pthread_sigmask returns its error number and leaves errno alone.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Err{IoError::from_errno(rc, "block stop signals")};
  }
  platform::OwnedFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) return Err{IoError::from_errno(errno, "signalfd")};
  platform::OwnedFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return Err{IoError::from_errno(errno, "eventfd")};
  std::unique_ptr<StopSignals> watcher(new StopSignals(std::move(signals), std::move(wake)));
  try {
    // The thread holds a raw pointer, which stays valid when the unique_ptr is returned because
    // the object is on the heap.
    watcher->watcher_ = std::thread(
        [self = watcher.get(), on_signal = std::move(on_signal)] { self->run(on_signal); });
  } catch (const std::system_error& e) {
    return Err{IoError::from_errno(e.code().value(), "signal watcher thread")};
  }
  return watcher;
}

StopSignals::~StopSignals() {
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter overflow, which one write never makes.
  (void)!::write(wake_.get(), &one, sizeof one);
  // Not joinable when the thread failed to start in watch().
  if (watcher_.joinable()) watcher_.join();
}

void StopSignals::run(const std::function<void(int)>& on_signal) {
  bool told = false;
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a signal arriving together with the wake-up is not reported during
    // destruction.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    const ssize_t got = ::read(signals_.get(), &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;
    // Later signals are read before being dropped; left unread, they would make poll return at
    // once forever.
    if (told) continue;
    told = true;
    on_signal(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace qel::scenarios
