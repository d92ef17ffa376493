#pragma once
// The driver's scenario table: two daemons in this process, driven end to end.

#include <vector>

#include "qel/scenarios/scenario_helpers.hpp"
#include "qel/scenarios/scenario_process.hpp"
#include "qel/scenarios/scenario_runner.hpp"

namespace qel::scenarios {

inline constexpr std::string_view kSelfDriveName = "pump_and_dispatch_self_drive_the_subnet";
inline constexpr std::string_view kBlackHoleName =
    "pump_survives_a_black_holing_peer_heartbeat_advances_no_restart";

// A pump on daemon A and a dispatcher on daemon B carry a registry row and a notification from A
// to B, and a context branch and a signed release from B to A.
ScenarioStatus self_drive_the_subnet(ScenarioProcess& process, const ScenarioSeeds& seeds,
                                     const WaitBounds& waits = {});
// A pump whose only peer takes its connections and never answers keeps its heartbeat and stops
// cleanly.
ScenarioStatus black_holing_peer(ScenarioProcess& process, const ScenarioSeeds& seeds);

std::vector<Scenario> scenario_table(ScenarioProcess& process, const ScenarioSeeds& seeds);

}  // namespace qel::scenarios
