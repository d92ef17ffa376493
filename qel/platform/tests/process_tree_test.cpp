// Process trees: finding and killing every member, and telling a recorded process from one that
// reuses its pid.

#include "qel/platform/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "qel/platform/process_info.hpp"
#include "qel/platform/process_probe.hpp"
#include "qel/platform/spawn_detached.hpp"
#include "testing/child_subreaper.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::platform {
namespace {

// Orphans come to this test process, which collects them, so a killed member is really gone.
class ProcessTreeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(subreaper_.ok()); }
  // Every process the test started, and every orphan of theirs that came to this process, is
  // gone and reaped before the next test of the binary runs.
  void TearDown() override { EXPECT_TRUE(test_support::end_children(started_)); }

  // A shell started the way hosted shells are: its own session, leading it and its group.
  pid_t start_shell(const std::string& script) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    DetachOptions options;
    options.lead_session = true;
    auto pid = spawn_detached(spec, options);
    EXPECT_TRUE(pid.ok()) << pid.error().message;
    started_.push_back(static_cast<pid_t>(pid.value_or(0)));
    return static_cast<pid_t>(pid.value_or(0));
  }

  // The pids written to the file, once it holds `count` of them.
  std::vector<pid_t> await_pids(const std::filesystem::path& file, size_t count) {
    std::vector<pid_t> pids;
    const bool all_there = test_support::eventually([&] {
      std::ifstream in(file);
      pids.clear();
      for (pid_t pid; in >> pid;) pids.push_back(pid);
      return pids.size() >= count;
    });
    if (!all_there) return {};
    started_.insert(started_.end(), pids.begin(), pids.end());
    return pids;
  }

  static bool running(pid_t pid) {
    auto info = read_process_info(pid);
    return info && !info->is_zombie();
  }
  static bool gone_eventually(pid_t pid) {
    return test_support::eventually([&] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return !running(pid);
    });
  }

  test_support::ScopedChildSubreaper subreaper_;
  test_support::ScratchDir scratch_;
  std::vector<pid_t> started_;
};

// A kernel without pidfd_open (before 5.3, or a sandbox that filters it).
SignalCalls without_pidfd() {
  SignalCalls calls = SignalCalls::system();
  calls.pidfd_open = [](pid_t) {
    errno = ENOSYS;
    return -1;
  };
  return calls;
}

struct CallsCase {
  const char* name;
  SignalCalls calls;
};
void PrintTo(const CallsCase& c, std::ostream* os) {
  *os << c.name;
}

class ProcessTreeKill : public ProcessTreeTest, public testing::WithParamInterface<CallsCase> {};

TEST_P(ProcessTreeKill, MembersThatLeftTheGroupOrTheSessionAreKilledToo) {
  const auto pids = scratch_.path() / "pids";
  // A child in the group, a grandchild that moves to a group of its own (still in the session),
  // and one that makes a session of its own (found through its living parent).
  const std::string script =
      "sleep 300 & echo $! >> '" + pids.string() +
      "'; "
      "python3 -c 'import os,time; os.setpgid(0,0); time.sleep(300)' & echo $! >> '" +
      pids.string() +
      "'; "
      "setsid sleep 300 & echo $! >> '" +
      pids.string() + "'; wait";
  const pid_t shell = start_shell(script);
  auto members = await_pids(pids, 3);
  ASSERT_EQ(members.size(), 3u);
  // Wait until the two movers have moved.
  (void)test_support::eventually([&] {
    auto a = read_process_info(members[1]);
    auto b = read_process_info(members[2]);
    return a && b && a->group == members[1] && b->session == members[2];
  });
  auto mover = read_process_info(members[1]);
  ASSERT_TRUE(mover.has_value());
  EXPECT_EQ(mover->group, members[1]) << "left the shell's group";
  EXPECT_EQ(mover->session, shell);

  const auto killed = kill_process_tree(shell, GetParam().calls);
  EXPECT_TRUE(killed.ok()) << killed.error().message;
  EXPECT_TRUE(gone_eventually(shell));
  for (pid_t member : members) EXPECT_TRUE(gone_eventually(member)) << member;
}

INSTANTIATE_TEST_SUITE_P(Calls, ProcessTreeKill,
                         testing::Values(CallsCase{"pidfd", SignalCalls::system()},
                                         CallsCase{"without_pidfd", without_pidfd()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where no call reaches the processes, the tree lives on and the caller is told so.
TEST_F(ProcessTreeTest, ATreeThatNoSignalReachesIsReportedNotPassedOverSilently) {
  SignalCalls pidfd_refused = SignalCalls::system();
  pidfd_refused.pidfd_send_signal = [](int, int) {
    errno = EPERM;
    return -1;
  };
  SignalCalls nothing_left = without_pidfd();
  nothing_left.kill = [](pid_t, int) {
    errno = EPERM;
    return -1;
  };
  for (const auto& c : {CallsCase{"pidfd_refused", pidfd_refused},
                        CallsCase{"no_pidfd_and_kill_refused", nothing_left}}) {
    SCOPED_TRACE(c.name);
    const auto pids = scratch_.path() / (std::string(c.name) + ".pids");
    const pid_t shell = start_shell("sleep 300 & echo $! > '" + pids.string() + "'; wait");
    const auto child = await_pids(pids, 1);
    ASSERT_EQ(child.size(), 1u);

    const auto killed = kill_process_tree(shell, c.calls);
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error().kind, IoKind::PermissionDenied);
    EXPECT_EQ(killed.error().message.rfind("kill process tree of pid " + std::to_string(shell) +
                                               ": 2 process(es) not signalled, ",
                                           0),
              0u)
        << killed.error().message;
    EXPECT_TRUE(running(shell));
    EXPECT_TRUE(running(child[0]));
  }
}

TEST_F(ProcessTreeTest, AGoneRootKillsNothing) {
  const pid_t shell = start_shell("exit 0");
  ASSERT_TRUE(gone_eventually(shell));
  // Nothing to kill is no failure, and nobody is signalled.
  EXPECT_TRUE(kill_process_tree(shell).ok());
  EXPECT_TRUE(kill_process_tree(0).ok());
  EXPECT_TRUE(kill_process_tree(-1).ok());
  EXPECT_TRUE(running(::getpid()));
}

TEST_F(ProcessTreeTest, ARecordedProcessIsToldFromOneThatStartedLater) {
  const pid_t shell = start_shell("sleep 300");
  auto info = read_process_info(shell);
  ASSERT_TRUE(info.has_value());
  const int64_t started = process_start_unix_ns(*info);
  const int64_t ms = 1'000'000;
  EXPECT_TRUE(is_recorded_process(shell, ::geteuid(), started + 50 * ms));
  // A record made before the process existed cannot be about it.
  EXPECT_FALSE(is_recorded_process(shell, ::geteuid(), started - 1000 * ms));
  // Another owner.
  EXPECT_FALSE(is_recorded_process(shell, ::geteuid() + 1, started + 50 * ms));
  // A zombie is no running process.
  ::kill(shell, SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] { return !running(shell); }));
  EXPECT_FALSE(is_recorded_process(shell, ::geteuid(), started + 50 * ms));

  // File times and start times are on one scale: a file written now is later than the shell.
  const auto file = scratch_.write("stamp", "x");
  auto mtime = file_mtime_unix_ns(file);
  ASSERT_TRUE(mtime.has_value());
  EXPECT_GE(*mtime + 50 * ms, started);
  EXPECT_FALSE(file_mtime_unix_ns(scratch_.path() / "missing").has_value());
}

}  // namespace
}  // namespace qel::platform
