#pragma once
// Helpers shared by the broker's tests: a temporary directory, connected stream pairs, frame
// reading with a safety deadline, and the count of this process's open descriptors.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "qel/daemon/protocol/conn_writer.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/platform/local_socket_stream.hpp"
#include "testing/eventually.hpp"
#include "testing/process_counts.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon::broker_test {

using test_support::ScratchDir;

// A ConnWriter and the far end of its connection.
struct WriterPair {
  ConnWriterRef writer;
  platform::LocalStream far;
};

inline WriterPair writer_pair(int sndbuf = 0) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  if (sndbuf > 0) {
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  }
  return {std::make_shared<ConnWriter>(platform::LocalStream(fds[0])),
          platform::LocalStream(fds[1])};
}

// A generous bound so that a broken test fails instead of hanging; never a timing assertion.
inline Deadline safety_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(20);
}

// How long a test waits for a frame before it fails rather than hangs.
inline constexpr std::chrono::milliseconds kFrameWait{20000};

inline IoResult<Envelope> next_frame(const platform::LocalStream& s,
                                     std::chrono::milliseconds wait = kFrameWait) {
  // read_frame has no deadline; wait for data first so a missing frame fails the test.
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
    return Err{IoError::make(IoKind::TimedOut, "no frame")};
  return read_frame(s);
}

using test_support::eventually;

using test_support::open_fd_count;
using test_support::thread_count;

}  // namespace qel::daemon::broker_test
