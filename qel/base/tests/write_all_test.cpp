// The one write-everything loop: all bytes through short writes, and the failing write named.

#include "qel/base/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace qel {
namespace {

TEST(WriteAll, WritesEveryByteThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);  // many short writes for 1 MiB
  std::string data(1 << 20, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before repeating, and most lost or
  // swapped chunks would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::string got;
  // The reader has to run alongside the write: the pipe holds far less than 1 MiB, so a blocking
  // write with nobody reading would never return.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(write_all(fds[1], data, "pipe").ok());
  ::close(fds[1]);
  // read() returns 0 only once the write end is closed, so joining before that close would hang.
  // `got` belongs to the reader until this join.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteAll, AFailedWriteIsNamedByItsContext) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, write(2) returns EPIPE; under the default action the signal would end
  // the test process.
  auto r = write_all(fds[1], std::string_view("x"), "write journal");
  ::close(fds[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::BrokenPipe);
  // rfind from position 0 is a prefix test, which leaves the system's error text open.
  EXPECT_EQ(r.error().message.rfind("write journal: ", 0), 0u) << r.error().message;
  // An empty view returns before any system call, so even descriptor -1 succeeds.
  EXPECT_TRUE(write_all(-1, std::string_view(), "nothing to write").ok());
}

TEST(WriteAll, AFullDescriptorStopsTheReadyWritesWithWhatIsLeft) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string data(1 << 16, 'x');
  std::string_view rest = data;
  // The pipe takes part of the 64 KiB, then refuses more; `rest` must have shrunk by what was
  // taken.
  EXPECT_EQ(write_while_ready(fds[1], rest), EAGAIN);
  EXPECT_FALSE(rest.empty());
  EXPECT_LT(rest.size(), data.size());
  std::string_view none;
  EXPECT_EQ(write_while_ready(fds[1], none), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WriteAll, APollingWriteEndsAtItsDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string data(1 << 16, 'x');
  // A deadline already passed: the pipe is looked at once more, then the wait is over.
  auto r = write_all_polling(fds[1], data, std::chrono::steady_clock::now(), "stalled pipe");
  ::close(fds[0]);
  ::close(fds[1]);
  // The read end stayed open during the call, so the full pipe counts as a timeout and not as a
  // broken pipe.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
}

TEST(WriteAll, APollingWriteToAGoneReaderIsABrokenPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  // No deadline is given, yet this cannot hang: the first write already fails with EPIPE, before
  // any poll.
  auto r = write_all_polling(fds[1], std::string_view("x"), std::nullopt, "gone reader");
  ::close(fds[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::BrokenPipe);
}

}  // namespace
}  // namespace qel
