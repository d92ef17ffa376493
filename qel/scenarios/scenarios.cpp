#include "qel/scenarios/scenarios.hpp"

namespace qel::scenarios {

std::vector<Scenario> scenario_table(ScenarioProcess& process, const ScenarioSeeds& seeds) {
  // A stopped run ends a scenario's waits at once, so that it winds down while the signal's
  // sender is still waiting for it.
  WaitBounds waits;
  waits.sleep = [&process](std::chrono::milliseconds pause) { (void)process.pause(pause); };
  waits.stopped = [&process] { return process.interruption().has_value(); };
  return {
      {std::string(kSelfDriveName),
       [&process, seeds, waits] { return self_drive_the_subnet(process, seeds, waits); }},
      {std::string(kBlackHoleName),
       [&process, seeds] { return black_holing_peer(process, seeds); }},
  };
}

}  // namespace qel::scenarios
