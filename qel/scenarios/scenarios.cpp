#include "qel/scenarios/scenarios.hpp"

namespace qel::scenarios {

std::vector<Scenario> scenario_table(ScenarioProcess& process, const ScenarioSeeds& seeds) {
  return {
      {std::string(kSelfDriveName),
       [&process, seeds] { return self_drive_the_subnet(process, seeds); }},
      {std::string(kBlackHoleName),
       [&process, seeds] { return black_holing_peer(process, seeds); }},
  };
}

}  // namespace qel::scenarios
