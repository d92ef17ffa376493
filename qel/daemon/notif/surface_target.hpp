#pragma once
// Where a notification of a subnet goes: the one most recently active session that may see the
// subnet, on this machine (a live session directory under the owlery) or on another machine of
// the subnet (a registry row of another node that is online and says when it was last active).
// Ties keep the earlier candidate: a local session beats remote rows with the same time, the
// first session in directory order beats a later one, an earlier registry row a later one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/daemon/notif/notif_places.hpp"
#include "qel/daemon/notif/subnet_view.hpp"

namespace qel::daemon {

struct SurfaceTarget {
  struct Local {
    std::string session;
    std::filesystem::path dir;
    uint64_t last_active_ms = 0;
    bool operator==(const Local&) const = default;
  };

  std::string endpoint;        // the session name, or the endpoint id of the registry row
  std::string node;            // this node's id, or the row's node
  std::optional<Local> local;  // present for a session of this machine
  uint64_t active_ms = 0;      // the time that won
  bool operator==(const SurfaceTarget&) const = default;
};

std::optional<SurfaceTarget> choose_surface_target(const std::filesystem::path& owlery,
                                                   const RegistryMap& registries,
                                                   std::string_view own_id, const SubnetView& view,
                                                   std::string_view subnet);

}  // namespace qel::daemon
