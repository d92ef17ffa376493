// qel-core: the scenario driver. Runs the daemon's end-to-end scenarios (see --help) and exits
// 0 when every scenario that ran passed, 101 otherwise, 2 for a bad command line, and 128 + the
// signal number when SIGINT, SIGTERM or SIGHUP stopped it; in every case once both daemons are
// stopped and what the run made is removed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "qel/platform/ignore_sigpipe.hpp"
#include "qel/scenarios/scenario_process.hpp"
#include "qel/scenarios/scenario_runner.hpp"
#include "qel/scenarios/scenarios.hpp"
#include "qel/scenarios/stop_signals.hpp"

int main(int argc, char** argv) {
  using namespace qel::scenarios;
  qel::platform::ignore_sigpipe();

  auto process = std::make_unique<ScenarioProcess>();
  // Before any other thread exists, so that every thread started later has the stop signals
  // blocked and only the watcher takes them.
  auto signals = StopSignals::watch([p = process.get()](int signal) { p->interrupt(signal); });
  if (!signals) {
    std::cerr << "qel-core: " << signals.error().message << "\n";
    return kExitFailed;
  }

  const ScenarioSeeds seeds = ScenarioSeeds::random();
  RunnerHooks hooks;
  // The data home is set for the process before any daemon component starts.
  hooks.before_first = [&process]() -> ScenarioStatus {
    auto home = process->ensure_shared_home();
    if (!home) return qel::Err{std::move(home).error()};
    return {};
  };
  hooks.interrupted = [&process] { return process->interruption(); };
  int status =
      run_scenarios(scenario_table(*process, seeds),
                    std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, hooks);
  std::cout.flush();

  // Stop what the scenarios left running and remove what they made, within a bound.
  const bool clean = process->wind_down(std::chrono::seconds(10));
  (*signals).reset();
  if (const std::optional<int> signal = process->interruption()) status = kExitSignalBase + *signal;
  if (!clean) {
    // A thread that will not end must not be torn down under its feet: the process ends without
    // destroying what it may still use, and says so.
    std::cerr << "qel-core: a daemon part did not end within 10 s of being stopped\n";
    std::fflush(nullptr);
    ::_exit(status == kExitPassed ? kExitFailed : status);
  }
  process.reset();
  return status;
}
