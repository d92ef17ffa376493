#include "qel/platform/run_to_completion.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "qel/base/write_all.hpp"
#include "qel/platform/ignore_sigpipe.hpp"

namespace qel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
// Without a pidfd the child's end is noticed by polling this often.
constexpr int kExitCheckMs = 10;

IoStatus set_nonblocking(const OwnedFd& fd) {
  if (!fd) return {};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Err{IoError::from_errno(errno, "set pipe non-blocking")};
  }
  return {};
}

// Reads what is there; closes the pipe at end-of-file or on an error (keeping what was read).
void drain(OwnedFd& fd, std::string& into) {
  char buffer[kReadChunk];
  while (fd) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      fd.reset();
    }
  }
}

// Writes what the pipe takes; closes it when all is written or the child stopped reading.
void feed(OwnedFd& fd, std::string_view input, size_t& written) {
  if (!fd) return;
  std::string_view rest = input.substr(written);
  const int err = write_while_ready(fd.get(), rest);
  written = input.size() - rest.size();
  if (err == EAGAIN) return;
  fd.reset();  // all written, or EPIPE: the child closed its input; not an error of the run
}

}  // namespace

IoResult<CompletedRun> run_to_completion(const ProcessSpec& spec,
                                         std::optional<std::string_view> stdin_bytes,
                                         std::chrono::nanoseconds timeout) {
  ignore_sigpipe();
  ProcessSpec piped = spec;
  piped.stdin_mode = stdin_bytes ? StdioMode::Pipe : StdioMode::Null;
  piped.stdout_mode = StdioMode::Pipe;
  piped.stderr_mode = StdioMode::Pipe;

  const auto deadline = Clock::now() + timeout;
  ChildProcess child = QEL_TRY(ChildProcess::spawn(piped));
  OwnedFd& in = child.stdin_pipe();
  OwnedFd& out = child.stdout_pipe();
  OwnedFd& err = child.stderr_pipe();

  CompletedRun run;
  auto fail = [&](IoError error) -> IoResult<CompletedRun> {
    (void)child.kill_group(std::chrono::nanoseconds::zero());
    return Err{std::move(error)};
  };
  for (OwnedFd* fd : {&in, &out, &err}) {
    if (auto set = set_nonblocking(*fd); !set.ok()) return fail(std::move(set).error());
  }

  const std::string_view input = stdin_bytes.value_or(std::string_view());
  size_t written = 0;
  if (in && input.empty()) in.reset();
  bool exited = false;

  // Runs until the child has ended and both outputs are closed. Output pipes still held open
  // after the child's end (by something it left running) count against the same deadline.
  while (!(exited && !out && !err)) {
    if (Clock::now() >= deadline) {
      run.timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    if (in) fds.push_back({in.get(), POLLOUT, 0});
    if (out) fds.push_back({out.get(), POLLIN, 0});
    if (err) fds.push_back({err.get(), POLLIN, 0});
    bool watch_pidfd = !exited && child.pidfd() >= 0;
    if (watch_pidfd) fds.push_back({child.pidfd(), POLLIN, 0});

    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int wait_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, 1'000'000));
    if (!exited && !watch_pidfd) wait_ms = std::min(wait_ms, kExitCheckMs);

    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(IoError::from_errno(errno, "poll child pipes"));

    for (const pollfd& entry : fds) {
      if (entry.revents == 0) continue;
      if (entry.fd == in.get()) {
        feed(in, input, written);
      } else if (entry.fd == out.get()) {
        drain(out, run.stdout_bytes);
      } else if (entry.fd == err.get()) {
        drain(err, run.stderr_bytes);
      } else {
        exited = true;
      }
    }
    // Collected later, so that a kill after a time-out can still reach the group.
    if (!exited && !watch_pidfd) exited = child.has_exited();
    if (exited) in.reset();
  }

  auto status = run.timed_out ? child.kill_group(std::chrono::nanoseconds::zero()) : child.wait();
  if (!status.ok()) return Err{std::move(status).error()};
  run.status = *status;
  return run;
}

}  // namespace qel::platform
