/*
 * Ends the running parts of a scenario in two rounds when its ScenarioWorkers is destroyed.
 * Starting or registering a part queues a stopper for it; the destructor sets the shared flag,
 * then calls the stoppers of first_ and last_ against one common deadline.
 */
#include "qel/scenarios/scenario_workers.hpp"

namespace qel::scenarios {

namespace {

// A deadline already past gives 0, not a negative wait.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

ScenarioWorkers::~ScenarioWorkers() {
  stop_->store(true, std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + bound_;
  bool ended = true;
  // The stopper is called before ended is tested, so one part that overruns does not keep the
  // others from being told to stop.
  for (const Stopper& stop : first_) ended = stop(until) && ended;
  for (const Stopper& stop : last_) ended = stop(until) && ended;
  if (!ended) dir_.leave_to_wind_down();
}

bool ScenarioWorkers::start(std::string name, std::function<void()> body) {
  auto done = process_.start_worker(std::move(name), std::move(body));
  if (!done) return false;
  // Only waits: the destructor has set the stop flag by then.
  first_.push_back([done = std::move(done)](std::chrono::steady_clock::time_point until) {
    return ScenarioProcess::wait_all({done}, until);
  });
  return true;
}

Status<std::string> ScenarioWorkers::start_pump(daemon::Daemon& daemon,
                                                daemon::DaemonPump pump) {
  auto started = daemon.start_pump(std::move(pump));
  if (!started) return Err{"A pump: " + started.error().message};
  stop_pump_at_end(daemon);
  return {};
}

void ScenarioWorkers::stop_pump_at_end(daemon::Daemon& daemon) {
  // The daemon is held by reference and must outlive this object.
  first_.push_back([&daemon](std::chrono::steady_clock::time_point until) {
    return daemon.stop_pump_within(left_until(until)).has_value();
  });
}

void ScenarioWorkers::stop_dispatch_at_end(daemon::Daemon& daemon) {
  last_.push_back([&daemon](std::chrono::steady_clock::time_point until) {
    return daemon.stop_dispatch_within(left_until(until)).has_value();
  });
}

}  // namespace qel::scenarios
