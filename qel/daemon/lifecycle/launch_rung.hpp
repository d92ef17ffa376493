#pragma once
// The launch methods of a detached daemon, tried in ladder order until one starts it. Each keeps
// its configuration word, display name and code; on Linux they are:
//
//   0 "wmi"       WMI        a transient systemd user service (systemd-run --user): the daemon
//                            runs under the user's service manager, outside the caller's
//                            session, terminal and login scope
//   1 "schtasks"  SCHTASKS   a one-shot transient timer of the user's service manager
//                            (systemd-run --user --on-active): a task scheduled once, run at
//                            once and removed after
//   2 "breakaway" BREAKAWAY  a double fork with a new session: no controlling terminal, its own
//                            process group, re-parented to init; a terminal hang-up cannot
//                            reach it
//   3 "injob"     IN_JOB     a double fork that stays in the caller's session (in a process
//                            group of its own): the ending of that session may take it along
//
// Rungs 0 and 1 need a user service manager; where none answers they fail with systemd-run's
// own message and the next rung is tried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::daemon {

enum class LaunchRung : uint8_t { Wmi = 0, Schtasks = 1, Breakaway = 2, InJob = 3 };

std::string_view launch_rung_word(LaunchRung rung);
std::string_view launch_rung_display_name(LaunchRung rung);

using LaunchLadder = std::vector<LaunchRung>;

// 0, 1, 2, 3.
LaunchLadder default_launch_ladder();

// QEL_FORCE_LAUNCH_RUNG's value: exactly one of the four words (case-sensitive, untrimmed)
// gives four copies of that rung, so the forced method is tried up to four times; anything
// else, or no value, gives the default ladder.
LaunchLadder launch_ladder_for(const std::optional<std::string>& forced_rung);

// What is started: the program and its arguments.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
};

// The running executable with `daemon`, `run`, `--detached`.
LaunchCommand daemon_launch_command(std::string program);

struct LaunchOutcome {
  LaunchRung rung = LaunchRung::Wmi;
  uint32_t pid = 0;  // 0 when the method cannot tell
};

}  // namespace qel::daemon
