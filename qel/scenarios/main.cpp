// qel-core: the scenario driver. Runs the daemon's end-to-end scenarios (see --help) and exits
// 0 when every scenario that ran passed, 101 otherwise, 2 for a bad command line, and 128 + the
// signal number when SIGINT, SIGTERM or SIGHUP stopped it, once both daemons are stopped and
// what the run made is removed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "qel/platform/ignore_sigpipe.hpp"
#include "qel/scenarios/scenario_process.hpp"
#include "qel/scenarios/scenario_runner.hpp"
#include "qel/scenarios/scenarios.hpp"
#include "qel/scenarios/stop_signals.hpp"

int main(int argc, char** argv) {
  using namespace qel::scenarios;
  qel::platform::ignore_sigpipe();

  // Lives until the process ends: the scenarios leave brokers, hosts and workers running in it.
  auto* process = new ScenarioProcess;
  // Before any other thread exists, so that every thread started later has the stop signals
  // blocked and only the watcher takes them.
  auto signals = StopSignals::watch([process](int signal) { process->interrupt(signal); });
  if (!signals) {
    std::cerr << "qel-core: " << signals.error().message << "\n";
    return kExitFailed;
  }
  const ScenarioSeeds seeds = ScenarioSeeds::random();
  RunnerHooks hooks;
  // The data home is set for the process before any daemon component starts.
  hooks.before_first = [process]() -> ScenarioStatus {
    auto home = process->ensure_shared_home();
    if (!home) return qel::Err{std::move(home).error()};
    return {};
  };
  hooks.interrupted = [process] { return process->interruption(); };
  int status =
      run_scenarios(scenario_table(*process, seeds),
                    std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, hooks);
  std::cout.flush();
  std::cerr.flush();

  // Stop what the scenarios left running and remove their directories, within a bound: a thread
  // that will not end must neither hang the exit nor be torn down under its feet.
  auto wound_down = std::make_shared<std::promise<void>>();
  std::future<void> done = wound_down->get_future();
  std::thread([process, wound_down] {
    (void)process->wind_down(std::chrono::seconds(10));
    wound_down->set_value();
  }).detach();
  (void)done.wait_for(std::chrono::seconds(15));
  if (const std::optional<int> signal = process->interruption()) status = kExitSignalBase + *signal;

  std::fflush(nullptr);
  // No static destructor may run while daemon threads could still be using what it destroys.
  ::_exit(status);
}
