#pragma once
// The worker threads of one scenario (its pump, its dispatcher) and the stop flag they watch.
// When the scenario ends, passed or failed, the flag is set and the scenario waits, within a
// bound, for its workers to return before its directory goes: a pump still finishing its pass
// would otherwise write into a home that is being removed, and report the failure as its own.
// A worker still running at the bound keeps the directory, which wind_down() removes later.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

 private:
  ScenarioProcess& process_;
  ScenarioDir& dir_;
  const std::chrono::milliseconds bound_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<const std::atomic<bool>>> done_;
};

}  // namespace qel::scenarios
