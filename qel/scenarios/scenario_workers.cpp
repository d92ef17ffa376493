#include "qel/scenarios/scenario_workers.hpp"

namespace qel::scenarios {

ScenarioWorkers::~ScenarioWorkers() {
  stop_->store(true, std::memory_order_relaxed);
  if (!ScenarioProcess::wait_all(done_, std::chrono::steady_clock::now() + bound_))
    dir_.leave_to_wind_down();
}

bool ScenarioWorkers::start(std::string name, std::function<void()> body) {
  auto done = process_.start_worker(std::move(name), std::move(body));
  if (!done) return false;
  done_.push_back(std::move(done));
  return true;
}

}  // namespace qel::scenarios
