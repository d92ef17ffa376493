/*
 * Starts programs with spawn_detached and checks the running process, a failed exec and a refused
 * pipe mode. The first test becomes a subreaper before the spawn, so that the orphaned program
 * becomes its child and can be inspected, killed and reaped here.
 */
#include "qel/platform/spawn_detached.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qel/platform/process_probe.hpp"
#include "qel/platform/tests/proc_stat.hpp"
#include "testing/child_subreaper.hpp"

namespace qel::platform {
namespace {

using testing::read_proc_stat;

ProcessSpec command(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

TEST(SpawnDetached, ProgramRunsInANewSessionAndNoZombieIsLeft) {
  // Orphans re-parent to this test process, so the program can be reaped at the end.
  test_support::ScopedChildSubreaper subreaper;
  ASSERT_TRUE(subreaper.ok());
  auto pid = spawn_detached(command({"sleep", "30"}));
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  ASSERT_TRUE(pid_alive(*pid));

  auto stat = read_proc_stat(static_cast<pid_t>(*pid));
  ASSERT_TRUE(stat.has_value());
  EXPECT_NE(stat->session, getsid(0));
  // A process that leads no session cannot gain a controlling terminal by opening one on Linux.
  EXPECT_NE(stat->session, static_cast<pid_t>(*pid)) << "not a session leader";
  EXPECT_EQ(stat->parent, getpid()) << "re-parented to us (the subreaper) once the intermediate "
                                       "exited";

  // The only child left is the program itself (re-parented to us); the intermediate is gone.
  siginfo_t info{};
  // With WNOHANG, success and a zero si_pid mean that children exist but none has exited; with no
  // child at all the call would fail. WNOWAIT leaves the program's state untouched for the waitpid
  // below.
  ASSERT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "an exited child was left uncollected";

  ASSERT_TRUE(signal_process(*pid, SIGKILL).ok());
  EXPECT_EQ(waitpid(static_cast<pid_t>(*pid), nullptr, 0), static_cast<pid_t>(*pid));
}

TEST(SpawnDetached, ExecFailureIsAnError) {
  auto pid = spawn_detached(command({"/nonexistent/program"}));
  ASSERT_FALSE(pid.ok());
  // The exec fails in another process, yet its errno must reach the caller.
  EXPECT_EQ(pid.error().sys_errno, ENOENT);
}

TEST(SpawnDetached, PipesAreRefused) {
  auto spec = command({"true"});
  spec.stdout_mode = StdioMode::Pipe;
  auto pid = spawn_detached(spec);
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().kind, IoKind::InvalidInput);
}

}  // namespace
}  // namespace qel::platform
