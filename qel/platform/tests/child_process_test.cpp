/*
 * Starts real programs such as cat, env, sleep and sh, and checks what reaches them, how a failed
 * start is reported and how they are ended and collected. Tests build a ProcessSpec with
 * command(), then either drive a ChildProcess by hand or use output_of(), which runs the program
 * to its end and hands back its output. What a child looks like from inside is read from /proc.
 * has_children() looks at the whole test process, so a child left behind by an earlier test in the
 * same process fails a later check too.
 */
#include "qel/platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "qel/platform/ignore_sigpipe.hpp"
#include "qel/platform/run_to_completion.hpp"
#include "qel/platform/tests/proc_stat.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using testing::read_proc_stat;

constexpr auto kGenerous = 20s;  // a bound that only a hung test reaches

ProcessSpec command(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

// A failed run marks the test as failed and gives an empty string, so the caller goes on to its
// own comparison. A program that ran but ended badly still has its output returned, with its
// stderr in the failure message.
std::string output_of(const ProcessSpec& spec) {
  auto run = run_to_completion(spec, std::nullopt, kGenerous);
  EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().message);
  if (!run.ok()) return {};
  EXPECT_TRUE(run->status.success()) << run->stderr_bytes;
  return run->stdout_bytes;
}

// Whether this process has any child left, zombies included (the test's own check; the
// library never waits for "any child").
bool has_children() {
  siginfo_t info{};
  // With WNOHANG, waitid returns 0 even when the children are still running; it fails, with
  // ECHILD, when there are none. WNOWAIT leaves a zombie in place, so asking does not collect it.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(ChildProcess, PipesRoundTripThroughCat) {
  auto spec = command({"cat"});
  spec.stdin_mode = spec.stdout_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_FALSE(child->stderr_pipe().valid());
  ASSERT_EQ(write(child->stdin_pipe().get(), "ping\n", 5), 5);
  // Closing this end gives cat its end-of-file. Without it cat would wait for more input and the
  // read loop below would never finish.
  child->stdin_pipe().reset();
  char buffer[16];
  std::string echoed;
  ssize_t n;
  while ((n = read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0)
    echoed.append(buffer, n);
  EXPECT_EQ(echoed, "ping\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
}

TEST(ChildProcess, StartFailuresAreErrorsWithErrnoAndLeaveNoChild) {
  ScratchDir dir;
  // A file made by ofstream has no execute bit, so exec refuses it with EACCES, even for root.
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  struct Case {
    ProcessSpec spec;
    int expected_errno;
  };
  // The program itself can be found, so the ENOENT expected for this case comes from the missing
  // working directory.
  auto in_missing_dir = command({"true"});
  in_missing_dir.cwd = dir / "absent";
  auto no_path = command({"true"});
  no_path.set_env("PATH", (dir / "empty").string());
  const Case cases[] = {
      {command({"/nonexistent/program"}), ENOENT},
      {command({"qel-no-such-program"}), ENOENT},
      {command({(dir / "not-executable").string()}), EACCES},
      {command({dir.path().string()}), EACCES},
      {in_missing_dir, ENOENT},
      {no_path, ENOENT},  // the child's PATH is the one searched
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(c.spec);
    ASSERT_FALSE(child.ok()) << c.spec.argv[0];
    EXPECT_EQ(child.error().sys_errno, c.expected_errno) << child.error().message;
    EXPECT_NE(child.error().message.find(c.spec.argv[0]), std::string::npos);
  }
  // An exec failure happens in a child that already exists, so spawn has to collect it before it
  // returns the error.
  EXPECT_FALSE(has_children());
}

TEST(ChildProcess, MalformedSpecsAreRefusedBeforeStarting) {
  auto nul_arg = command({"echo", std::string("a\0b", 3)});
  auto bad_name = command({"true"});
  // An '=' in a name cannot be represented: "A=B=1" would read back as the variable A with the
  // value "B=1".
  bad_name.set_env("A=B", "1");
  for (const auto& spec : {command({}), command({""}), nul_arg, bad_name}) {
    auto child = ChildProcess::spawn(spec);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().kind, IoKind::InvalidInput);
  }
}

TEST(ChildProcess, EnvironmentInheritedChangedOrClean) {
  ScopedEnv keep("QEL_PROC_KEEP", "kept");
  ScopedEnv drop("QEL_PROC_DROP", "dropped");
  ScopedEnv change("QEL_PROC_CHANGE", "old");
  auto inherited = command({"env"});
  inherited.unset_env("QEL_PROC_DROP")
      .set_env("QEL_PROC_CHANGE", "new")
      .set_env("QEL_PROC_ADD", "a=b c");
  std::string text = output_of(inherited);
  // A set of whole lines makes the checks independent of the order in which env prints.
  std::set<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.insert(line);
  EXPECT_TRUE(lines.count("QEL_PROC_KEEP=kept"));
  EXPECT_TRUE(lines.count("QEL_PROC_CHANGE=new"));
  EXPECT_FALSE(lines.count("QEL_PROC_CHANGE=old"));
  EXPECT_TRUE(lines.count("QEL_PROC_ADD=a=b c"));
  // rfind with position 0 can match only at the start of the line, so a result of 0 means the
  // dropped variable is still there under some value.
  for (const auto& line : lines) EXPECT_NE(line.rfind("QEL_PROC_DROP=", 0), 0u);

  // A clean environment still finds env on the default search path.
  auto clean = command({"env"});
  clean.clear_env = true;
  // The changes take effect in the order they were made: GONE is set and then unset, so it leaves
  // no trace. The exact comparison below also shows that nothing of this process's environment
  // slips in.
  clean.set_env("ONLY", "1").set_env("GONE", "x").unset_env("GONE");
  EXPECT_EQ(output_of(clean), "ONLY=1\n");
}

TEST(ChildProcess, AGivenBaseEnvironmentStandsForTheDaemons) {
  ScopedEnv own("QEL_PROC_OWN", "daemon");
  auto spec = command({"env"});
  spec.base_env = std::vector<std::string>{"PATH=/bin:/usr/bin", "QEL_PROC_BASE=given"};
  spec.set_env("QEL_PROC_ADD", "1");
  // Comparing the full text also pins the order, base entries first and then the additions, and
  // shows that QEL_PROC_OWN, set in this process, does not get through.
  EXPECT_EQ(output_of(spec), "PATH=/bin:/usr/bin\nQEL_PROC_BASE=given\nQEL_PROC_ADD=1\n");
}

TEST(ChildProcess, WorkingDirectoryIsSet) {
  ScratchDir dir;
  auto spec = command({"pwd", "-P"});
  spec.cwd = dir.path();
  // Both sides resolve links, pwd through -P and the test through canonical, so they agree even
  // when the scratch directory is reached through a link.
  EXPECT_EQ(output_of(spec), std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, OnlyStandardStreamsReachTheChild) {
  // A descriptor opened without O_CLOEXEC, as a careless library might.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // A descriptor made by dup2 does not carry close-on-exec, so 100 would survive exec unless spawn
  // deals with it. It would then appear in the listing as an extra line.
  ASSERT_EQ(dup2(stray, 100), 100);
  close(stray);
  std::string listing = output_of(command({"ls", "/proc/self/fd"}));
  close(100);
  // 3 is the directory ls itself reads.
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
}

TEST(ChildProcess, ChildRunsInItsOwnGroupWithDefaultSigpipe) {
  // An ignored signal stays ignored across exec, so with SIGPIPE ignored here the child has the
  // default action only if spawn restores it.
  ignore_sigpipe();
  auto stat_run = run_to_completion(command({"cat", "/proc/self/stat"}), std::nullopt, kGenerous);
  ASSERT_TRUE(stat_run.ok());
  auto stat = testing::parse_proc_stat(stat_run->stdout_bytes);
  ASSERT_TRUE(stat.has_value());
  EXPECT_NE(stat->group, getpgrp());
  EXPECT_EQ(stat->session, getsid(0));
  // The first field of the stat line is the pid of cat itself, because /proc/self is resolved by
  // the process that reads it. Group equal to pid means the child leads its group, while the
  // session above is still the caller's.
  std::istringstream fields(stat_run->stdout_bytes);
  pid_t pid = 0;
  fields >> pid;
  EXPECT_EQ(stat->group, pid);

  std::string status = output_of(command({"grep", "^SigIgn:", "/proc/self/status"}));
  // SigIgn is a hexadecimal mask in which bit n-1 stands for signal n. SIGPIPE is 13 on Linux, so
  // the bit tested is 1 << 12, or 0x1000.
  unsigned long long ignored = std::stoull(status.substr(status.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
}

TEST(ChildProcess, WaitForReturnsNoneWhileRunning) {
  auto child = ChildProcess::spawn(command({"sleep", "30"}));
  ASSERT_TRUE(child.ok());
  // There are two layers: the outer result says whether waiting worked, and the empty optional
  // inside it says that the child has not ended.
  auto early = child->wait_for(1ms);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  auto try_early = child->try_wait();
  ASSERT_TRUE(try_early.ok());
  EXPECT_FALSE(try_early->has_value());
  EXPECT_TRUE(child->has_exited() == false);
  auto killed = child->kill_group(0s);
  ASSERT_TRUE(killed.ok());
  // A child ended by a signal has a signal and no exit code, so the two fields tell the kinds of
  // ending apart.
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_FALSE(killed->code.has_value());
  EXPECT_TRUE(child->signal(SIGTERM).ok()) << "signalling an ended child is no error";
}

TEST(ChildProcess, KillGroupTermsThenKills) {
  struct Case {
    std::vector<std::string> argv;
    std::chrono::nanoseconds grace;
    int expected_signal;
  };
  const Case cases[] = {
      {{"sleep", "30"}, kGenerous, SIGTERM},  // ends on TERM long before the grace is over
      {{"sleep", "30"}, 0s, SIGKILL},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(command(c.argv));
    ASSERT_TRUE(child.ok());
    auto status = child->kill_group(c.grace);
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status->signal, c.expected_signal) << c.argv.back();
  }
}

TEST(ChildProcess, KillGroupEndsAGroupThatIgnoresTerm) {
  // The shell ignores TERM, and sleep inherits that through exec, so nothing in the group ends on
  // TERM.
  auto spec = command({"sh", "-c", "trap '' TERM; sleep 30 & echo ready; wait"});
  spec.stdout_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok());
  char ready[6];
  // "ready" and its newline make 6 bytes, printed only after the trap is set. Without this wait
  // TERM could arrive first and end the shell, and the status would show SIGTERM.
  ASSERT_EQ(read(child->stdout_pipe().get(), ready, sizeof ready), 6) << "trap is in place";
  auto status = child->kill_group(20ms);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, NoZombieOnceWaitedOrDropped) {
  auto waited = ChildProcess::spawn(command({"true"}));
  ASSERT_TRUE(waited.ok());
  pid_t waited_pid = waited->pid();
  ASSERT_TRUE(waited->wait().ok());
  // The /proc entry of an ended process stays until its parent collects it, so its absence shows
  // that wait() did so.
  EXPECT_FALSE(read_proc_stat(waited_pid).has_value());

  pid_t dropped_pid;
  {
    auto dropped = ChildProcess::spawn(command({"true"}));
    ASSERT_TRUE(dropped.ok());
    dropped_pid = dropped->pid();
    // Waiting with WNOWAIT makes sure the child has ended but is still a zombie. So it is the
    // destructor at the end of this block that has to collect it, not a kill or an earlier wait.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, dropped_pid, &info, WEXITED | WNOWAIT), 0);  // ended, not collected
    EXPECT_EQ(read_proc_stat(dropped_pid)->state, 'Z');
  }
  EXPECT_FALSE(read_proc_stat(dropped_pid).has_value());
  EXPECT_FALSE(has_children());
}

}  // namespace
}  // namespace qel::platform
