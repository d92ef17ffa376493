#include "qel/scenarios/scenarios.hpp"

namespace qel::scenarios {

std::vector<Scenario> scenario_table(ScenarioProcess& process, const ScenarioSeeds& seeds) {
  return {
      {std::string(kBlackHoleName),
       [&process, seeds] { return black_holing_peer(process, seeds); }},
  };
}

}  // namespace qel::scenarios
