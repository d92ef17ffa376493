#pragma once
// The running parts of one scenario (its daemons' pumps and dispatchers, and any worker thread
// of its own, which watches one stop flag). When the scenario ends, passed or failed, they are
// stopped and the scenario waits, within a bound, for them to end before its directory goes: a
// pump still finishing its pass would otherwise write into a home that is being removed, and
// report the failure as its own. Pumps and workers stop first, then the dispatchers they talk
// to, so a pump waiting for a peer's answer gets it rather than waiting out its read bound. A
// part still running at the bound keeps the directory, which wind_down() removes later.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/scenarios/scenario_dir.hpp"
#include "qel/scenarios/scenario_process.hpp"

namespace qel::scenarios {

class ScenarioWorkers {
 public:
  // Declare it after `dir`, so that it is gone (its workers stopped) before the directory.
  ScenarioWorkers(ScenarioProcess& process, ScenarioDir& dir,
                  std::chrono::milliseconds bound = std::chrono::seconds(10))
      : process_(process), dir_(dir), bound_(bound) {}
  ~ScenarioWorkers();
  ScenarioWorkers(const ScenarioWorkers&) = delete;
  ScenarioWorkers& operator=(const ScenarioWorkers&) = delete;

  // The flag every worker of this scenario ends on.
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

  // False when the thread cannot be started.
  bool start(std::string name, std::function<void()> body);

  // Starts the daemon's pump, to stop when the scenario ends. Error: "A pump: …".
  Status<std::string> start_pump(daemon::Daemon& daemon, daemon::DaemonPump pump);
  // A daemon's pump or dispatcher, started by the scenario, to stop when it ends.
  void stop_pump_at_end(daemon::Daemon& daemon);
  void stop_dispatch_at_end(daemon::Daemon& daemon);

 private:
  // Tells a part to stop and waits until the time given for it to end; true once it has.
  using Stopper = std::function<bool(std::chrono::steady_clock::time_point)>;

  ScenarioProcess& process_;
  ScenarioDir& dir_;
  const std::chrono::milliseconds bound_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Stopper> first_;  // pumps and workers
  std::vector<Stopper> last_;   // dispatchers
};

}  // namespace qel::scenarios
