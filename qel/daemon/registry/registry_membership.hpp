#pragma once
// What a registry feed's sender is checked against: this node's subnets, and its roster.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel/store/roster.hpp"

namespace qel::daemon {

struct RegistryMembership {
  std::vector<std::string> subnets;  // the subnet store's names, in stored order
  store::RosterStore roster;

  // From the subnet and roster stores at these paths; a missing, unreadable or malformed store
  // loads as empty.
  static RegistryMembership load_from(const std::filesystem::path& subnet_path,
                                      const std::filesystem::path& roster_path);

  bool has_subnet(std::string_view name) const;
};

}  // namespace qel::daemon
