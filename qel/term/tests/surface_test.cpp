/*
 * Runs real child programs on a pseudo-terminal and checks what comes back through `Surface`:
 * output, exit status, kills, start errors and size changes. Output arrives on the reader thread,
 * which appends it to a `Collected` and wakes the test thread waiting there for a piece of text.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qel/term/pty.hpp"

namespace qel::term {
namespace {

struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  // Searches all the text so far, so a needle split between two chunks is found, and so is one
  // that came before the wait began.
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return text.find(needle) != std::string::npos; });
  }
};

SurfaceCommand command(std::vector<std::string> argv) {
  SurfaceCommand c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  return c;
}

TEST(Surface, RunsAProgramAnswersItsCursorQueryAndReportsItsExitCode) {
  ThreadGroup threads;  // joined last, once the output has ended
  // The program asks where the cursor is and prints what it read back.
  auto s = Surface::spawn(
      command({"/bin/sh", "-c",
               "stty raw -echo; printf '\\033[6n'; dd bs=6 count=1 2>/dev/null | od -An -c; "
               "exit 3"}),
      surface_size(24, 80));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  auto out = std::make_shared<Collected>();
  auto reader = (*s)->start_reader(threads, [out](std::span<const uint8_t> chunk) {
    std::lock_guard lock(out->mu);
    out->text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    out->cv.notify_all();
  });
  ASSERT_TRUE(reader.ok());
  // The answer `ESC [ 1 ; 1 R` is exactly the six bytes `dd` reads; `od -c` prints each in a
  // column four wide, hence the gaps.
  EXPECT_TRUE(out->wait_for("[   1   ;   1   R"));
  auto code = (*s)->wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3u);
  EXPECT_EQ(reader->replies(), 1u);
  auto again = (*s)->start_reader(threads, [](std::span<const uint8_t>) {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "the surface reader was already taken");
}

TEST(Surface, KillIsNotHeldUpByAWaitAndSucceedsAfterTheEnd) {
  auto s = Surface::spawn(command({"sleep", "30"}), surface_size(24, 80));
  ASSERT_TRUE(s.ok());
  std::optional<SurfaceResult<uint32_t>> status;
  std::thread waiter([&] { status = (*s)->wait(); });
  EXPECT_TRUE((*s)->kill().ok());
  waiter.join();
  ASSERT_TRUE(status && status->ok());
  // 128 plus the signal number, so 137; a `sleep` left to finish by itself would report 0.
  EXPECT_EQ(**status, 128u + SIGKILL);
  EXPECT_TRUE((*s)->kill().ok());
}

TEST(Surface, StartFailuresAreSpawnErrors) {
  auto s = Surface::spawn(command({"/nonexistent/program"}), surface_size(24, 80));
  ASSERT_FALSE(s.ok());
  // `rfind` at position 0 tests for a prefix; the reason that follows it is left open.
  EXPECT_EQ(s.error().to_string().rfind("failed to spawn a child under the pty: ", 0), 0u);
}

TEST(Surface, ResizeReachesTheTerminal) {
  ThreadGroup threads;
  auto s = Surface::spawn(command({"/bin/sh", "-c", "read x; stty size"}), surface_size(24, 80));
  ASSERT_TRUE(s.ok());
  auto out = std::make_shared<Collected>();
  auto reader = (*s)->start_reader(threads, [out](std::span<const uint8_t> chunk) {
    std::lock_guard lock(out->mu);
    out->text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    out->cv.notify_all();
  });
  // `read x` holds the shell until the newline arrives, so the new size is in place before `stty`
  // prints rows and columns.
  ASSERT_TRUE((*s)->resize(surface_size(33, 101)).ok());
  ASSERT_TRUE((*s)->write("\n").ok());
  EXPECT_TRUE(out->wait_for("33 101"));
  EXPECT_TRUE((*s)->wait().ok());
}

}  // namespace
}  // namespace qel::term
