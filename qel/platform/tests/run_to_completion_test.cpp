/*
 * Runs real programs through run_to_completion and checks the collected output, the exit status
 * and the timed_out flag. A table covers short runs, then separate tests cover full pipes,
 * timeouts and a program that cannot be started. The two tests that leave a grandchild behind make
 * this process a subreaper first, read the grandchild's pid from the captured output, and reap it
 * themselves to learn which signal ended it.
 */
#include "qel/platform/run_to_completion.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "qel/platform/tests/proc_stat.hpp"
#include "testing/child_subreaper.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 20s;  // a bound that only a hung test reaches

ProcessSpec command(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

TEST(RunToCompletion, CollectsOutputsAndExitCode) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> input;
    std::string out;
    std::string err;
    int code;
  };
  // The printf case gives its length, 4, because a string built from the bare literal would end at
  // the embedded NUL and hold just "a".
  const Case cases[] = {
      {{"echo", "hello"}, std::nullopt, "hello\n", "", 0},
      {{"cat"}, "line one\nline two", "line one\nline two", "", 0},
      {{"cat"}, "", "", "", 0},            // input closed at once
      {{"cat"}, std::nullopt, "", "", 0},  // /dev/null
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, std::nullopt, "out\n", "err\n", 3},
      {{"printf", "a\\0b\\377"}, std::nullopt, std::string("a\0b\xff", 4), "", 0},
      // Input that nobody reads does not block the run.
      {{"true"}, std::string(1 << 20, 'x'), "", "", 0},
  };
  for (const auto& c : cases) {
    // No input and empty input must stay distinct here, so an absent value is not turned into "".
    // The view points into the case, which outlives the run.
    std::optional<std::string_view> input;
    if (c.input) input = *c.input;
    auto run = run_to_completion(command(c.argv), input, kGenerous);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->stdout_bytes, c.out) << c.argv.back();
    EXPECT_EQ(run->stderr_bytes, c.err) << c.argv.back();
    EXPECT_EQ(run->status.code, c.code) << c.argv.back();
    EXPECT_FALSE(run->timed_out);
  }
}

TEST(RunToCompletion, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Each stream gets 8388608 bytes, far more than a pipe holds. The first head runs in the
  // background, so both pipes fill together, and a reader that drained one to its end before the
  // other would hang.
  const std::string eight_mib = std::to_string(8 << 20);
  auto both = run_to_completion(command({"sh", "-c",
                                         "head -c " + eight_mib + " /dev/zero & head -c " +
                                             eight_mib + " /dev/zero >&2; wait"}),
                                std::nullopt, kGenerous);
  ASSERT_TRUE(both.ok());
  EXPECT_FALSE(both->timed_out);
  EXPECT_EQ(both->stdout_bytes.size(), 8u << 20);
  EXPECT_EQ(both->stderr_bytes.size(), 8u << 20);

  // Input and output at once: cat writes back while it is still being fed.
  std::string input(8 << 20, '\0');
  // 31 is odd, so the bytes step through all 256 values before repeating, which exposes most lost
  // or reordered pieces.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31);
  auto echoed = run_to_completion(command({"cat"}), input, kGenerous);
  ASSERT_TRUE(echoed.ok());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(echoed->stdout_bytes == input);
}

TEST(RunToCompletion, TimeoutKillsTheWholeGroup) {
  // Orphans re-parent to this test process, so it can see how the grandchild ended.
  test_support::ScopedChildSubreaper subreaper;
  ASSERT_TRUE(subreaper.ok());
  auto run =
      run_to_completion(command({"sh", "-c", "sleep 30 & echo $!; wait"}), std::nullopt, 500ms);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_TRUE(run->timed_out);
  // The shell is still in its wait at 500 ms, so it dies by the signal too.
  EXPECT_EQ(run->status.signal, SIGKILL);
  ASSERT_FALSE(run->stdout_bytes.empty()) << "the shell did not start its grandchild in time";

  pid_t grandchild = std::stoi(run->stdout_bytes);
  int status = 0;
  // Had the grandchild survived, this would block until its sleep ended, and the normal exit would
  // fail the next check.
  ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(RunToCompletion, OutputHeldOpenAfterExitCountsAgainstTheTimeout) {
  test_support::ScopedChildSubreaper subreaper;
  ASSERT_TRUE(subreaper.ok());
  // The shell exits at once but leaves a member of its group holding standard output.
  auto run = run_to_completion(command({"sh", "-c", "sleep 30 & echo $!"}), std::nullopt, 500ms);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->timed_out);
  // The shell had already exited by itself, so its own status is kept although the run as a whole
  // timed out.
  EXPECT_EQ(run->status.code, 0);
  pid_t grandchild = std::stoi(run->stdout_bytes);
  int status = 0;
  ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(RunToCompletion, ZeroTimeoutEndsTheChildAtFirstCheck) {
  // Zero is a deadline already reached, not a request for no limit.
  auto run = run_to_completion(command({"sleep", "30"}), std::nullopt, 0s);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGKILL);
}

TEST(RunToCompletion, SpawnFailureIsAnError) {
  auto run = run_to_completion(command({"qel-no-such-program"}), "input", kGenerous);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind, IoKind::NotFound);
}

}  // namespace
}  // namespace qel::platform
