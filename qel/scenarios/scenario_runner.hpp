#pragma once
// The scenario runner: the command line of the driver, each chosen scenario run on a thread of
// its own, one after the other, its name and outcome printed, and the exit status.
//
//   qel-core                 runs every scenario
//   qel-core NAME...         runs those, in the order given
//   qel-core --list          prints the names
//   qel-core --help          prints the usage
//
// Status: 0 when every scenario that ran passed, 101 when one failed, 2 for a command line that
// names an unknown scenario or option, whatever else it holds (and for the daemon's own `daemon
// run --detached`, which is not part of this program), 128 + the signal number for a run stopped
// by a signal. A usage, list or results text that cannot be written is a failure (101); when the
// results cannot be written from the start, no scenario runs.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qel/scenarios/scenario_status.hpp"

namespace qel::scenarios {

struct Scenario {
  std::string name;
  // Passes by returning ok; fails with its message (or by throwing, whose text is reported).
  std::function<ScenarioStatus()> body;
};

inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 101;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSignalBase = 128;

struct RunnerHooks {
  // Called once, before the first scenario starts, when scenarios are to run.
  std::function<ScenarioStatus()> before_first;
  // Asked before and after each scenario: the signal that stopped the run, if one did. A run
  // stopped so starts no further scenario, reports a scenario that failed meanwhile as
  // interrupted, and ends with 128 + the signal number.
  std::function<std::optional<int>()> interrupted;
};

// `args` without the program name. Results go to `out`, usage errors to `err`.
int run_scenarios(const std::vector<Scenario>& table, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err, const RunnerHooks& hooks = {});

}  // namespace qel::scenarios
