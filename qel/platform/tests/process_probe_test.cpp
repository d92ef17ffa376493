#include "qel/platform/process_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

namespace qel::platform {
namespace {

struct GuardCase {
  int64_t number;
  bool pid_ok;
  bool group_ok;
};

TEST(PidGuard, RefusesNumbersWithSpecialOrNoMeaningForKill) {
  const GuardCase cases[] = {
      {-1, false, false},  // kill(-1): every process
      {0, false, false},   // kill(0): our own group
      {1, true, false},    // kill(-1) again when used as a group
      {2, true, true},
      {INT_MAX, true, true},
      {int64_t{INT_MAX} + 1, false, false},  // would wrap to a negative pid_t
      {int64_t{UINT32_MAX}, false, false},
      {INT64_MIN, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signalable_pid(c.number).has_value(), c.pid_ok) << c.number;
    EXPECT_EQ(signalable_group(c.number).has_value(), c.group_ok) << c.number;
  }
}

TEST(PidGuard, RefusedTargetsAreInvalidInputAndNothingIsSent) {
  // Were the guard missing, these would hit this test process or every process we may signal.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{UINT32_MAX}}) {
    auto sent = signal_process(pid, SIGTERM);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, IoKind::InvalidInput);
  }
  for (int64_t group : {int64_t{0}, int64_t{1}, int64_t{-5}}) {
    auto sent = signal_process_group(group, SIGTERM);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, IoKind::InvalidInput);
  }
}

// A child that has exited but is not yet collected.
pid_t exited_child() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  siginfo_t info{};
  waitid(P_PID, child, &info, WEXITED | WNOWAIT);
  return child;
}

TEST(PidAlive, TableOfProcessIds) {
  pid_t reaped = fork();
  if (reaped == 0) _exit(0);
  ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);

  struct Case {
    uint32_t pid;
    bool alive;
  };
  const Case cases[] = {
      {0, false},
      {static_cast<uint32_t>(getpid()), true},
      {1, true},  // init: may answer EPERM, which still means it exists
      {static_cast<uint32_t>(reaped), false},
      {0x80000000u, false},  // does not fit pid_t
      {UINT32_MAX, false},   // would be kill(-1, 0)
  };
  for (const auto& c : cases) EXPECT_EQ(pid_alive(c.pid), c.alive) << c.pid;
}

TEST(ReapProcess, CollectsOurExitedChildOnly) {
  pid_t child = exited_child();
  EXPECT_TRUE(pid_alive(child)) << "an uncollected child still exists";
  reap_process(child);
  EXPECT_FALSE(pid_alive(child));
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "already collected";

  reap_process(static_cast<uint32_t>(getppid()));  // not our child: nothing happens
  EXPECT_TRUE(pid_alive(getppid()));
  reap_process(0);
  reap_process(UINT32_MAX);
}

TEST(ReapProcess, LeavesRunningChildAlone) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);
    _exit(0);
  }
  close(gate[0]);
  reap_process(child);  // must not block
  EXPECT_TRUE(pid_alive(child));
  close(gate[1]);
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
}

}  // namespace
}  // namespace qel::platform
